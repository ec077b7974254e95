"""The control natives in a real JVM, called through the stand-in control class.

The VM binds every native by its exported name (the scenarios never call
System.load). Checked here: results with and without the profiler of each
kind, the trace lines the natives write and their levels, null string
arguments, exception capture switched from two threads, records replaced many
times without leaking, and a control class whose static methods are missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

PREFIX = "Java_com_quorvane_vxutils_vevivezidiv_VXVeviveZidivProfiling_"
LOCK_ID = str(-(1 << 40))  # the ids the scenario passes
MEMORY_ID = "-9"

LOCK_CALLS = ["startLock", "startSummary", "stopSummary", "startDetail", "stopDetail", "stopLock"]
MEMORY_CALLS = ["startMemory", "tag", "gc", "stopMemory"]
CAPTURE_CALLS = ["captureOn", "captureOff"]
ALL_CALLS = LOCK_CALLS + MEMORY_CALLS + CAPTURE_CALLS + ["metrics"]

# What a call returns when the registry holds no profiler of its kind.
WITHOUT_PROFILER = {
    "startLock": "0", "startSummary": "0", "stopSummary": "0", "startDetail": "0",
    "stopDetail": "0", "stopLock": "0",
    "startMemory": "0", "stopMemory": "null",
    "captureOn": "0", "captureOff": "0",
}
NATIVE_OF = {"captureOn": "enableCaptureVariableinException",
             "captureOff": "enableCaptureVariableinException"}
KIND_CALLS = {
    "mutexprofiling": LOCK_CALLS,
    "memoryprofiling": ["startMemory", "stopMemory"],
    "exceptionprofiling": CAPTURE_CALLS,
}

# (native, threshold, message) of the trace lines the natives write.
TRACE_LINES = [
    ("startMutexLockProfilingSession", 2, "Initializing Lock Profiling Session Id -> " + LOCK_ID),
    ("startMutexLockSummarySession", 0, "Initializing Lock Summary Session Id -> " + LOCK_ID),
    ("stopMutexLockSummarySession", 0, "Stopping Lock Summary Session Id -> " + LOCK_ID),
    ("startMutexLockDetailSession", 0, "Initializing Lock Detail Session Id -> " + LOCK_ID),
    ("stopMutexLockDetailSession", 0, "Stopping Lock Detail Session Id -> " + LOCK_ID),
    ("stopMutexLockProfilingSession", 0, "Stopping Lock Profiling Session Id -> " + LOCK_ID),
    ("startMemoryLeaksProfileSession", 2, "******Starting memory Profiling Session Id -> " + MEMORY_ID),
    ("stopMemoryLeaksProfileSession", 2, "******Stopping memory Profiling Session Id -> " + MEMORY_ID),
]


def results(run):
    """The scenario's "call=result" lines, in order."""
    out = []
    for line in run.stdout.splitlines():
        if "=" in line:
            key, _, value = line.partition("=")
            out.append((key, value))
    return out


def records_of(run, native):
    """Trace records (severity, message) written by the named native."""
    return [(r[8], r[9]) for r in run.trace_records() if r[7] == PREFIX + native]


class Natives(jvmharness.JvmTestCase):
    def call(self, calls, options="vxHome={home}", **kw):
        run = self.run_java("tressel.natives.NativeCalls", calls, options=options, **kw)
        self.assertCleanExit(run)
        self.assertIn("done", run.stdout.splitlines())
        got = results(run)
        self.assertEqual([k for k, _ in got], list(calls))
        for key, value in got:
            self.assertFalse(value.startswith("THROWN"), "%s raised into Java: %s" % (key, value))
        return run, got

    def test_every_native_binds_and_answers_with_all_profilers(self):
        _, got = self.call(ALL_CALLS)
        for key, value in got:
            with self.subTest(call=key):
                if key in ("startSummary", "stopSummary", "startDetail", "stopDetail"):
                    self.assertEqual(value, "0")
                elif key in ("startLock", "startMemory", "captureOn", "captureOff"):
                    self.assertEqual(value, "1")  # the profiler took the record
                elif key == "stopLock":
                    self.assertEqual(value, "1")  # the lock report was produced
                elif key == "stopMemory":
                    self.assertNotEqual(value, "null")  # the report's class list
                elif key == "gc":
                    self.assertEqual(value, "collected")
                elif key == "tag":
                    self.assertEqual(value, "void")
                elif key == "metrics":
                    self.assertEqual(value, "null")  # nothing connects to remote port 1

    def test_results_without_the_profiler_of_their_kind(self):
        kinds = list(KIND_CALLS)
        for missing in kinds + ["all"]:
            present = [] if missing == "all" else [k for k in kinds if k != missing]
            features = "_".join(present) if present else "none"
            absent_calls = [c for k in kinds if k not in present for c in KIND_CALLS[k]]
            with self.subTest(features=features):
                run, got = self.call(absent_calls + ["gc"],
                                     options="vxHome={home},logLevel=4,features=" + features)
                expected = [(c, WITHOUT_PROFILER[c]) for c in absent_calls] + [("gc", "collected")]
                self.assertEqual(got, expected)
                # A missing feature is no error of the call: no Error line,
                # only the Trace lines every call writes.
                self.assertEqual([rec[9] for rec in run.trace_records() if rec[8] == "Error"],
                                 [])
                for c in [c for c in absent_calls if c in KIND_CALLS["exceptionprofiling"]]:
                    self.assertEqual(records_of(run, NATIVE_OF[c]), [])
                if "startLock" in absent_calls:
                    self.assertEqual(records_of(run, "startMutexLockProfilingSession"),
                                     [("Trace", TRACE_LINES[0][2])])

    def test_trace_lines_carry_the_exported_name_at_their_levels(self):
        calls = LOCK_CALLS + ["startMemory", "stopMemory"]
        for level in (2, 3):
            with self.subTest(logLevel=level):
                run, _ = self.call(calls, options="vxHome={home},logLevel=%d" % level)
                for native, threshold, message in TRACE_LINES:
                    lines = [m for s, m in records_of(run, native) if s == "Trace" and m == message]
                    self.assertEqual(len(lines), 1 if level > threshold else 0,
                                     "%s at level %d: %r" % (native, level, records_of(run, native)))
                for rec in run.trace_records():
                    if rec[7].startswith(PREFIX):
                        self.assertEqual((rec[4], rec[5]), ("NATIVE_AGENT", "jagent.cpp"))

    def test_null_string_arguments_change_nothing_and_raise_nothing(self):
        nulls = [
            ("startLock:nullName", "0", "startMutexLockProfilingSession"),
            ("startLock:nullPath", "0", "startMutexLockProfilingSession"),
            ("stopLock:nullPath", "0", "stopMutexLockProfilingSession"),
            ("captureOn:nullList", "0", "enableCaptureVariableinException"),
            ("captureOff:nullList", "0", "enableCaptureVariableinException"),
            ("startMemory:nullName", "0", "startMemoryLeaksProfileSession"),
            ("startMemory:nullBlackFqcs", "0", "startMemoryLeaksProfileSession"),
            ("startMemory:nullBlackPackages", "0", "startMemoryLeaksProfileSession"),
            ("startMemory:nullWhiteFqcs", "0", "startMemoryLeaksProfileSession"),
            ("startMemory:nullWhitePackages", "0", "startMemoryLeaksProfileSession"),
            ("stopMemory:nullPath", "null", "stopMemoryLeaksProfileSession"),
        ]
        # Each null call, then the regular session calls still work. A null
        # black list leaves capture off: a thrown exception reaches nobody.
        run, got = self.call([c for c, _, _ in nulls] + ["probe", "captureOn", "probe"] + ALL_CALLS)
        for (call, expected, native), (key, value) in zip(nulls, got):
            self.assertEqual((key, value), (call, expected))
            errors = [m for s, m in records_of(run, native) if s == "Error"]
            self.assertTrue(errors, "no Error line from %s for %s" % (native, call))
        self.assertEqual(got[len(nulls):len(nulls) + 3],
                         [("probe", "false"), ("captureOn", "1"), ("probe", "true")])

    def test_capture_switched_on_and_off_from_two_threads(self):
        # With the exception profiler, the switch on installs its callback (a
        # thrown exception reaches the control class) and the switch off from
        # another thread removes it again.
        cases = [
            ("ALL", {"on": "1", "caught_on": "true", "off": "1", "caught_off": "false"}),
            ("mutexprofiling_memoryprofiling",
             {"on": "0", "caught_on": "false", "off": "0", "caught_off": "false"}),
        ]
        for features, expected in cases:
            with self.subTest(features=features):
                run = self.run_java("tressel.natives.CaptureToggle", ["once"],
                                    options="vxHome={home},features=" + features)
                self.assertCleanExit(run)
                self.assertEqual(dict(results(run)), expected)

    def test_records_replaced_many_times_leak_nothing(self):
        # 200000 records per measured round: a leaked record (a few hundred
        # bytes) or a leaked global class reference shows far above the
        # bounds, which leave room for the VM's own growth. With the
        # exception profiler it releases the records it replaced; without it
        # the native releases each record itself.
        for features in ("ALL", "mutexprofiling_memoryprofiling"):
            with self.subTest(features=features):
                run = self.run_java(
                    "tressel.natives.CaptureToggle", ["loop", 100000],
                    options="vxHome={home},logLevel=1,features=" + features,
                    jvm_flags=["-Xms32m", "-Xmx32m", "-XX:+AlwaysPreTouch",
                               "-XX:NativeMemoryTracking=summary"])
                self.assertCleanExit(run)
                got = {k: int(v) for k, v in results(run)}
                self.assertGreater(got["nmt_before"], 0, run.stdout)
                self.assertLess(got["rss_after"] - got["rss_before"], 16 * 1024, run.stdout)
                self.assertLess(got["nmt_after"] - got["nmt_before"], 512, run.stdout)

    def test_control_class_without_its_static_methods(self):
        javac = os.path.join(os.path.dirname(jvmharness.JAVA), "javac")
        head = ("package com.quorvane.vxutils.vevivezidiv;\n"
                "public final class VXVeviveZidivProfiling {\n"
                "    public static native int enableCaptureVariableinException(boolean a, boolean b,"
                " boolean c, boolean d, boolean e, int rate, int depth, String list);\n")
        variants = [
            ("getobjectValue",
             "    public static void onExceptionOccured(String r, Object e) {}\n"),
            ("onExceptionOccured",
             "    public static String getobjectValue(Object o) { return null; }\n"
             "    public static void onExceptionOccured(String r) {}\n"),
        ]
        folders, compiles = [], []
        for _, body in variants:
            tmp = tempfile.mkdtemp(prefix="tressel-variant-")
            self.addCleanup(shutil.rmtree, tmp, True)
            src = os.path.join(tmp, "VXVeviveZidivProfiling.java")
            with open(src, "w") as fh:
                fh.write(head + body + "}\n")
            folders.append(os.path.join(tmp, "classes"))
            compiles.append(subprocess.Popen([javac, "-d", folders[-1], src]))
        for c in compiles:
            self.assertEqual(c.wait(), 0)
        run = self.run_java("tressel.natives.ForeignControlClass", folders,
                            options="vxHome={home},logLevel=1")
        self.assertCleanExit(run)
        self.assertEqual(results(run), [("on", "0"), ("off", "0")] * len(variants))
        errors = [m for s, m in records_of(run, "enableCaptureVariableinException") if s == "Error"]
        self.assertEqual(len(errors), 2 * len(variants), errors)
        for i, (missing, _) in enumerate(variants):
            for m in errors[2 * i:2 * i + 2]:
                self.assertIn("static method " + missing, m)


if __name__ == "__main__":
    jvmharness.main()
