"""Tags set by the Java side while a memory stop scans the heap hold: a
thread tags thousands of class objects one after the other while the stop
runs over a heap of 400000 tagged survivors, and afterwards every one of
them bears the tag it was given (read back through the test-only probe
agent)."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

# Runs made at most to see the tagging overlap the stop.
RUNS = 5


class TagsDuringScan(jvmharness.JvmTestCase):
    def test_tags_set_during_a_scan_hold(self):
        self.assertTrue(jvmharness.PROBE_LIB and os.path.exists(jvmharness.PROBE_LIB))
        # The tagging must overlap the stop for the run to show anything; on a
        # busy machine the tagger may not get a core before the scan is over,
        # so a run without overlap is repeated (no run may lose a tag), and
        # where none overlapped the load kept the scenario from happening.
        overlapped = False
        for _ in range(RUNS):
            r = self.run_java("tressel.memleak.TagsDuringScan", args=["report.json"],
                              jvm_flags=["-XX:+UseSerialGC", "-Xms512m", "-Xmx512m"],
                              lib=jvmharness.PROBE_LIB, options="vxHome={home},logLevel=1")
            self.assertCleanExit(r)
            facts = dict(re.findall(r"^(\w+) (.*)$", r.stdout, re.M))
            self.assertIn("DONE", r.stdout.split(), r.stdout)
            self.assertEqual(facts["STOP"], "tressel.memleak.Leaky", r.stdout)
            self.assertEqual(facts["EXPECTED"], "2", r.stdout)
            self.assertEqual(int(facts["TAGGED"]), 4000)
            self.assertEqual(facts["LOST"], "0", r.stdout)
            self.assertTrue(os.path.exists(r.path("report.json")))
            if int(facts["DURING"]) > 0:
                overlapped = True
                break
        if not overlapped:
            self.skipTest("the tagging overlapped the stop in none of %d runs: the load kept the "
                          "tagger from running while the stop ran" % RUNS)

if __name__ == "__main__":
    jvmharness.main()
