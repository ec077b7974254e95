"""What a memory session counts, as the user's guide says: the stop walks
the heap as it is, so tagged objects dropped after the last collection they
lived through are still counted, and a forced collection just before the
stop leaves only the living; and a forced collection moves the cycle by the
collections the VM reports finished for it, one with most collectors and
several with ZGC."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

MAIN = "tressel.memleak.CountedCycles"
LEAKY = "tressel.memleak.Leaky"
SMALLER = "tressel.memleak.Smaller"
# Heaps large enough that the scenario's few objects bring no collection of
# the VM's own.
STEADY = [["-XX:+UseSerialGC"], ["-XX:+UseParallelGC"], ["-XX:+UseG1GC"]]
FLAGS = ["-Xms256m", "-Xmx256m"]


class CountedCycles(jvmharness.JvmTestCase):
    def run_mode(self, mode, collector):
        r = self.run_java(MAIN, args=[mode, "report.json"], jvm_flags=collector + FLAGS,
                          lib=jvmharness.PROBE_LIB, options="vxHome={home},logLevel=1")
        self.assertCleanExit(r)
        self.assertIn("DONE", r.stdout.split(), r.stdout)
        return r

    def test_dropped_objects_count_until_a_collection_removes_them(self):
        for collector in STEADY:
            for mode, counted in (("dropped", {LEAKY: 300, SMALLER: 200}),
                                  ("dropped-forced", {LEAKY: 300})):
                with self.subTest(collector=collector[0], mode=mode):
                    r = self.run_mode(mode, collector)
                    with open(r.path("report.json"), encoding="utf-8") as fh:
                        got = json.load(fh)["topNMemoryleakClass"]
                    self.assertEqual({k: v["totalCount"] for k, v in got.items()}, counted)

    def test_a_forced_collection_moves_the_cycle_by_the_collections_reported(self):
        for collector in STEADY + [["-XX:+UseZGC"]]:
            with self.subTest(collector=collector[0]):
                r = self.run_mode("cycles", collector)
                advance = int(re.search(r"^ADVANCE (\d+)$", r.stdout, re.M).group(1))
                print("%s: one forced collection moved the cycle by %d" % (collector[0], advance))
                if collector[0] == "-XX:+UseZGC":
                    self.assertGreater(advance, 1)
                else:
                    self.assertEqual(advance, 1)


if __name__ == "__main__":
    jvmharness.main()
