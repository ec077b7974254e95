"""Exception records from a real JVM: one thrown-and-caught exception in a method
with arguments, locals, fields of `this` and ThreadLocal values gives exactly
one record in the record format, under each capture setting."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402
import exceptionworkload as ew  # noqa: E402


# The workload's string that spells a frame, its lists and an item.
FORGED = "ok%7Cforged.Frame.run(Forged.java:1)%40%41%42pw%3A4%3A1%43%44!%23%25"


WORKER = ["capture-worker"]
MAIN = ["main"]


class ExceptionRecord(jvmharness.JvmTestCase):
    def check_parse(self, args, settings, options="vxHome={home}", **kw):
        """Runs the Worker scenario with the given switches and depth until a
        run whose values the stop-time budget left in, and checks its record
        against the expected one. Returns (JvmRun, Output)."""
        def check(_, out):
            self.assertEqual(self.record_of(out), ew.parse_record(settings, out, depth=args[-1]))
        return ew.run_with_values(self, ["record"] + list(args), check, WORKER, options=options, **kw)

    def record_of(self, out):
        mine = out.by_tag("parse")
        self.assertEqual(len(mine), 1, [c.record for c in out.captured])
        self.assertEqual(mine[0].thread, "capture-worker")
        self.assertEqual(mine[0].cls, "java.lang.IllegalStateException")
        return mine[0].record

    def test_every_switch_on_with_default_nesting(self):
        r, out = self.check_parse([1, 1, 1, 1, 10], ew.Settings(),
                                  options="vxHome={home},logLevel=4")
        self.assertEqual(out.enables, [1])
        # The worker's table holds exactly the workload's two thread locals.
        self.assertEqual(sorted(k for _, k in out.tls), ["counter", "null"])
        self.assertTrue(out.stack[0].startswith("tressel.exceptions.Parser.parse(Parser.java:"))
        trace = r.trace_text()
        self.assertIn("|ExceptionCallback|Debug|Exception Type -> java.lang.illegalstateexception", trace)
        self.assertIn("|ExceptionCallback|Error|FQM :- tressel.exceptions.Parser.parse()", trace)
        # The record's size goes to the trace log, never its values.
        record = self.record_of(out)
        self.assertIn("|ExceptionCallback|Debug|Going to Dump 38 Record for -> %d bytes, %d frames\n\n\n"
                      % (len(record.encode("utf-8")), len(out.stack)), trace)
        for value in ("%3A7%3Aabc", "lbl", "2.500000", "0.100000", "sb%2", "%3A5%3A5"):
            self.assertNotIn(value, trace)
        self.assertIn("|setProfileData|Trace|********Enabling Exception Capture feature : \n"
                      "\t\tClass variales capturing status : 1\n", trace)

    def test_capture_settings_choose_what_nests(self):
        cases = [
            # agent options, expected settings
            ("captureObjType=4", ew.Settings(obj_type=4)),
            ("captureObjType=1,captureSTDepth=5", ew.Settings(obj_type=1, st_depth=5)),
            ("captureObjType=7,captureObjDepth=0", ew.Settings(obj_type=7, obj_depth=0)),
            ("captureObjType=7,captureObjDepth=5,captureSTDepth=20",
             ew.Settings(obj_type=7, obj_depth=5, st_depth=20)),
        ]
        for options, settings in cases:
            with self.subTest(options=options):
                self.check_parse([1, 1, 1, 1, 10], settings,
                                 options="vxHome={home}," + options)

    def test_switches_choose_what_is_captured(self):
        cases = [
            # class variables, arguments, locals, thread locals
            (1, 0, 0, 0),
            (0, 1, 0, 0),
            (0, 0, 1, 0),
            (0, 0, 0, 1),
            (0, 0, 0, 0),
        ]
        for cls, args, locs, tls in cases:
            with self.subTest(switches=(cls, args, locs, tls)):
                settings = ew.Settings(cls=bool(cls), args=bool(args), locs=bool(locs), tls=bool(tls))
                self.check_parse([cls, args, locs, tls, 10], settings)

    def test_depth_bounds_the_frames(self):
        _, out = self.check_parse([1, 1, 1, 1, 1], ew.Settings())
        self.assertNotIn("%7C", self.record_of(out))
        # A depth far beyond the stack gives every frame, no more.
        self.check_parse([1, 1, 1, 1, 2147483647], ew.Settings())
        for depth in (0, -1):
            with self.subTest(depth=depth):
                _, out = ew.run(self, ["record", 1, 1, 1, 1, depth])
                self.assertEqual(out.by_tag("parse"), [])

    def test_native_frame_proxy_without_source_and_one_slot_argument(self):
        # Reflection through the native accessor on every JDK (newer ones call
        # through method handles by default, with no native frame).
        def check(r, out):
            single = out.by_tag("single")
            self.assertEqual(len(single), 1)
            frames = single[0].record.split("%7C")
            # Arguments alone, a static method of one one-slot argument: it is listed.
            self.assertTrue(re.fullmatch(r"tressel\.exceptions\.Parser\.single\(Parser\.java:\d+\)"
                                         r"%40%41%42only%3A4%3A5%43%44", frames[0]), frames[0])
            # The reflective call runs through a native method: line -1, no values.
            # (Its class differs between JDKs: NativeMethodAccessorImpl on 17,
            # DirectMethodHandleAccessor$NativeAccessor later.)
            native = [f for f in frames if ".invoke0(" in f]
            self.assertEqual(len(native), 1, frames)
            accessor = re.fullmatch(r"(jdk\.internal\.reflect\.[\w$]+)\.invoke0"
                                    r"\(\w+\.java:-1\)%40%41%42%43%44", native[0])
            self.assertTrue(accessor, native[0])
            accessor = accessor.group(1)
            # A generated proxy has no source file: "NA" and its location; its
            # package is excluded, so no values; the event goes on past it.
            # The handler's exception is thrown, then thrown again by the proxy's
            # own frame: two events, two records.
            proxy = out.by_tag("proxy")
            self.assertEqual(len(proxy), 2)
            for got in proxy:
                frames = got.record.split("%7C")
                proxied = [f for f in frames if "$Proxy" in f]
                self.assertEqual(len(proxied), 1, frames)
                self.assertTrue(re.fullmatch(r"(com\.sun\.proxy|jdk\.proxy\d+)\.\$Proxy\d+\.run\(NA:\d+\)"
                                             r"%40%41%42%43%44", proxied[0]), proxied[0])
                self.assertTrue(frames[-1].startswith("tressel.exceptions.ExceptionWorkload.main("), frames[-1])
            self.assertIn("$Proxy", proxy[1].record.split("%7C")[0])
            # Each refused JVMTI step is one line of check: the native method has
            # no locals, the proxy no source file.
            checks = [cols[9] for cols in r.trace_records() if cols[7] == "check" and cols[8] == "Error"]
            self.assertIn("Error name is JVMTI_ERROR_ABSENT_INFORMATION and error code is 101", checks)
            # A native frame is refused its maximum locals, its argument size and
            # its local-variable table: three lines before the next frame's first.
            walk = [cols[9] for cols in r.trace_records() if cols[7] in ("check", "ExceptionCallback")]
            natives = [i for i, m in enumerate(walk)
                       if m == "FQM :- %s.invoke0()" % accessor]
            self.assertTrue(natives, walk)
            for i in natives:
                self.assertEqual(walk[i + 1:i + 4],
                                 ["Error name is JVMTI_ERROR_NATIVE_METHOD and error code is 104"] * 3)
                self.assertEqual(walk[i + 4], accessor + ".invoke")

        ew.run_with_values(self, ["reflect"], check, MAIN, options="vxHome={home},logLevel=4",
                           flags=("-Djdk.reflect.useNativeAccessorOnly=true",))

    def test_values_of_every_special_kind(self):
        # Static, byte and short fields; arrays, null String and StringBuilder
        # fields and a plain Object add nothing; a null Object field is NULL.
        # An array local is an empty block, a null array is left out, an
        # object whose class declares nothing shows its superclass's fields,
        # and a plain Object local is an empty block.
        def check(_, out):
            got = out.by_tag("values")
            self.assertEqual(len(got), 1, [c.record for c in out.captured])
            clvar = ew.drop_last(ew.item("st", 4, "9") + ew.item("b", 2, "-5") +
                                 ew.item("s", 3, "-300") + ew.item("gone", 10, "NULL"))
            args = ew.drop_last(ew.item("lb", 2, "-2") + ew.item("ls", 3, "300"))
            locs = ew.drop_last(ew.block("la", "") + ew.block("e", ew.item("z", 4, "4")) +
                                ew.block("o", ""))
            head, sep, rest = got[0].record.partition("%40%41")
            self.assertTrue(re.fullmatch(r"tressel\.exceptions\.Values\.run\(Values\.java:\d+\)", head),
                            head)
            self.assertEqual(sep + rest, ew.entry("", clvar, args, locs))

        ew.run_with_values(self, ["values"], check, MAIN)

    def test_fields_of_this_are_those_of_the_methods_declaring_class(self):
        # Values.Shape.fail called on a Values.Square: `this` shows the field
        # of Shape, never the one Square adds.
        def check(_, out):
            got = out.by_tag("inherited")
            self.assertEqual(len(got), 1, [c.record for c in out.captured])
            head, sep, rest = got[0].record.partition("%40%41")
            self.assertTrue(re.fullmatch(r"tressel\.exceptions\.Values\$Shape\.fail\(Values\.java:\d+\)",
                                         head), head)
            self.assertEqual(sep + rest, ew.entry("", ew.drop_last(ew.item("sides", 4, "3"))))

        ew.run_with_values(self, ["values"], check, MAIN)

    def test_long_values_are_cut_on_a_character_boundary(self):
        def check(_, out):
            got = out.by_tag("long")
            self.assertEqual(len(got), 1)
            head, _, rest = got[0].record.partition("%42")
            self.assertTrue(head.startswith("tressel.exceptions.ExceptionWorkload$LongValues.take("))
            # 60 characters outside the basic plane, six bytes each in modified
            # UTF-8: the cut keeps 42 whole pairs, never a lone first half.
            self.assertEqual(rest, ew.drop_last(
                ew.item("ascii", 7, "q" * 256) + ew.item("accent", 7, "a" * 255) +
                ew.item("markers", 7, "x%2Cy%3Az!%23") + ew.item("forged", 7, FORGED) +
                ew.item("emoji", 7, "\ud83d\ude00" * 42)) + "%43%44")

        ew.run_with_values(self, ["long"], check, MAIN, flags=("-Xcheck:jni",))

    def test_values_that_spell_markers_come_back_whole(self):
        def check(_, out):
            got = out.by_tag("long")
            self.assertEqual(len(got), 1)
            frames = ew.exception_record.decode(got[0].record)
            # depth 1: one frame, however many frames the text spells.
            self.assertEqual(len(frames), 1)
            self.assertTrue(frames[0].head.startswith("tressel.exceptions.ExceptionWorkload$LongValues.take("))
            self.assertEqual([(a.name, a.code, a.value) for a in frames[0].args],
                             [("ascii", "7", "q" * 256), ("accent", "7", "a" * 255),
                              ("markers", "7", "x%2Cy%3Az!%23"), ("forged", "7", FORGED),
                              ("emoji", "7", "\ud83d\ude00" * 42)])
            self.assertEqual(frames[0].locals, [])

        ew.run_with_values(self, ["long"], check, MAIN)

    def test_numbers_do_not_follow_the_process_locale(self):
        # A locale whose decimal separator is a comma, compiled for this run.
        locales = tempfile.mkdtemp(prefix="tressel-locale-")
        made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8",
                               os.path.join(locales, "de_DE.UTF-8")], capture_output=True, text=True)
        self.assertTrue(os.path.isdir(os.path.join(locales, "de_DE.UTF-8")), made.stderr)
        env = {"LOCPATH": locales, "LC_ALL": "de_DE.UTF-8"}
        probe = subprocess.run(["locale", "decimal_point"], env=dict(os.environ, **env),
                               capture_output=True, text=True)
        self.assertEqual(probe.stdout.strip(), ",", probe.stderr)
        self.check_parse([1, 1, 1, 1, 10], ew.Settings(), env=env)


if __name__ == "__main__":
    jvmharness.main()
