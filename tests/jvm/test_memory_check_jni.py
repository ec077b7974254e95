"""A memory stop under -Xcheck:jni over a few thousand loaded classes, with a
thread tagging class objects while it runs: the JVM's JNI checker prints no
warning at all (no "WARNING" line on stdout or stderr, e.g. "JNI local refs:
N, exceeds capacity: M"), for the stop and for every other native the
scenario calls (start, forced collection, setObjectTag). Two shapes: every
loaded class with survivors (their names read by looking the loaded classes
up) and only a few of them (their names read by tag queries). The report
still counts every kept object, per class and cycle.

JDK 25's checker no longer counts local references against a frame's
capacity (only JDK 17's prints "exceeds capacity"); there the run checks the
checker's other warnings."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

MAIN = "tressel.memleak.StopUnderCheckJni"
LOADED = 3000
# (classes with survivors, kept objects per class)
SHAPES = [(LOADED, 20), (3, 200)]


def gen_name(n):
    return "tressel.memleak.Gen%05d" % n


class StopUnderCheckJni(jvmharness.JvmTestCase):
    def test_stop_over_many_classes_prints_no_jni_warning(self):
        self.assertTrue(jvmharness.PROBE_LIB and os.path.exists(jvmharness.PROBE_LIB))
        for survivors, per_class in SHAPES:
            with self.subTest(survivors=survivors):
                r = self.run_java(MAIN, args=[LOADED, survivors, per_class, "report.json"],
                                  jvm_flags=["-Xcheck:jni", "-Xms1g", "-Xmx1g"],
                                  lib=jvmharness.PROBE_LIB, options="vxHome={home},logLevel=1")
                self.assertCleanExit(r)
                self.assertIn("DONE", r.stdout.split(), r.stdout[-3000:])
                out = r.stdout + r.stderr
                warnings = [i for i, line in enumerate(out.splitlines()) if "WARNING" in line]
                lines = out.splitlines()
                self.assertEqual(warnings, [], "the JVM warned %d times; the first, with what "
                                 "followed it:\n%s" % (len(warnings), "\n".join(
                                     lines[warnings[0]:warnings[0] + 8]) if warnings else ""))
                list_ = re.search(r"^STOP (\S+)$", r.stdout, re.M).group(1)
                self.assertNotEqual(list_, "NULL")
                c1, c2 = (int(c) for c in
                          re.search(r"^CYCLES (\d+),(\d+)$", r.stdout, re.M).groups())
                with open(r.path("report.json"), encoding="utf-8") as fh:
                    got = json.load(fh)["topNMemoryleakClass"]
                self.assertEqual(list_.split(","), list(got))
                self.assertEqual(set(got), {gen_name(n) for n in range(1, survivors + 1)})
                for name, entry in got.items():
                    self.assertEqual([(e["GCCounter"], e["count"]) for e in entry["gcsurvived"]],
                                     [(c1, per_class // 2), (c2, per_class // 2)], name)


if __name__ == "__main__":
    jvmharness.main()
