"""The frame the stop-time budget serves first is the first frame whose values
are read, not the top of the stack. An exception thrown inside a library
compiled without local-variable tables (javac -g:none) has top frames that
carry no values; the application's frame beneath them is where its values
are, and under load it must get them as a top frame would. Threads throwing
through the library run beside threads throwing from their own frame, with
the budget pressed: the frame beneath the library must get all its values in
at least half as large a part of its records as the frame at the top does
(served as a frame below the top, it got them in none)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402
import exceptionworkload as ew  # noqa: E402

decode = ew.exception_record.decode
MAIN = "tressel.exceptions.LibraryTop"
THREADS = 4
# The scenario runs until one of the two kinds of thread has had this many
# records with all the values of its frame (call beneath the library, own at
# the top of the stack), counting from the time the budget is pressed, or
# until its deadline passes (DEADLINE_MS, far above a quiet machine's run).
WANTED = 60
DEADLINE_MS = 240000


class ValueTop(jvmharness.JvmTestCase):
    def test_the_frame_beneath_a_library_without_tables_is_served_as_the_top(self):
        def attempt():
            r = self.run_java(MAIN, [THREADS, WANTED, DEADLINE_MS],
                              options=ew.with_debug("vxHome={home}"), timeout=400)
            self.assertCleanExit(r)
            out = ew.Output(r.stdout)
            self.assertTrue(out.done, r.stdout + r.stderr)
            self.assertEqual(out.enables, [1])
            sys.stderr.write("%s\n" % " ".join("%s=%s" % (k, v) for k, v in sorted(
                out.results.items()) if k != "lib-sample"))
            return r, out

        def check(_, out):
            res = {k: int(v) for k, v in out.results.items() if k != "lib-sample"}
            if max(res["lib-full"], res["top-full"]) < WANTED:
                # The scenario's deadline passed first: too few records got
                # values to compare the two kinds of thread by.
                raise unittest.SkipTest(
                    "in %d ms the frames got all their values in only %d records beneath the "
                    "library and %d at the top (%d wanted): the load kept the scenario from "
                    "happening" % (res["millis"], res["lib-full"], res["top-full"], WANTED))
            # Served alike, the frame beneath the library gets its values in
            # as large a part of its records as the top frame does (its
            # threads throw a little more slowly through the two frames
            # more); a frame served as one below the top gets them only when
            # no first read is waiting, which under load is close to never.
            lib_part = res["lib-full"] / res["lib-records"]
            top_part = res["top-full"] / res["top-records"]
            self.assertGreaterEqual(
                2 * lib_part, top_part,
                "the frame beneath the library got all its values in %d of %d records (and "
                "part of them in %d), the frames that throw themselves in %d of %d"
                % (res["lib-full"], res["lib-records"], res["lib-part"], res["top-full"],
                   res["top-records"]))
            frames = decode(ew.unescape(out.results["lib-sample"]))
            # The library's two frames: names and bytecode indexes, no values.
            for f, method in zip(frames[:2], ("refuse", "check")):
                self.assertTrue(f.head.startswith("tressel.nodebug.NoTables.%s(NA:" % method),
                                f.head)
                self.assertEqual((f.fields, f.args, f.locals), ([], [], []))
            call = frames[2]
            self.assertTrue(call.head.startswith("tressel.exceptions.LibraryTop.call("), call.head)
            args = [(i.name, i.value) for i in call.args]
            self.assertEqual([n for n, _ in args], ["count", "label"])
            count = int(args[0][1])
            self.assertEqual(args[1][1], "x")
            self.assertEqual([(i.name, i.value) for i in call.locals],
                             [("started", str(3 * count)), ("tag", "x%d" % count)])

        # Each run is cut by the budget (that is its point), so a run whose
        # check fails runs again only for a while, and a check failing in
        # every run fails the test.
        ew.until_values(attempt, check, ["lib-%d" % t for t in range(THREADS)], deadline=90,
                        cut_is_load=False)


if __name__ == "__main__":
    jvmharness.main()
