"""A memory stop beside a thread that calls System.gc() over and over: the
stop ends, counts every kept object exactly, and visits the tag table a few
times whatever the number of loaded classes. Where the VM logs the passes in
which it rehashes its tag table after a collection (-Xlog:jvmti+table, JDK
17), the stop causes at most one per call it makes on the table: the walk
that marks the class objects, the walk over the tagged objects, the query
for the names of the classes with survivors and the walk that puts the
class objects' tags back. A stop that tagged each class object would pay a
pass over the whole table for nearly every class while collections keep
coming."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

MAIN = "tressel.memleak.StopBesideCollections"
LEAKY = "tressel.memleak.Leaky"
KEPT = 300000
# Calls the stop makes on the tag table (see above); each may follow a
# collection and so pay one rehash pass.
TABLE_CALLS = 4
COLLECTORS = ["-XX:+UseG1GC", "-XX:+UseParallelGC", "-XX:+UseZGC"]


class StopBesideCollections(jvmharness.JvmTestCase):
    def test_stop_beside_a_collection_loop(self):
        for collector in COLLECTORS:
            with self.subTest(collector=collector):
                # The timeout only guards a hang.
                r = self.run_java(MAIN, args=[KEPT, "report.json"], timeout=900,
                                  jvm_flags=[collector, "-Xmx1g",
                                             "-Xlog:jvmti+table=info:stdout"])
                self.assertCleanExit(r)
                out = r.stdout
                self.assertIn("DONE", out.split(), out[-2000:])
                facts = dict(re.findall(r"^(STOP|GCS|KEPT) (.*)$", out, re.M))
                self.assertEqual(facts["STOP"], LEAKY)
                self.assertEqual(int(facts["KEPT"]), KEPT)
                with open(r.path("report.json"), encoding="utf-8") as fh:
                    got = json.load(fh)["topNMemoryleakClass"]
                self.assertEqual(list(got), [LEAKY])
                self.assertEqual(got[LEAKY]["totalCount"], KEPT)
                self.assertEqual(sum(e["count"] for e in got[LEAKY]["gcsurvived"]), KEPT)
                during = out[out.index("STOP-BEGIN"):out.index("STOP-END")]
                rehashes = len(re.findall(r"rehashed \d+", during))
                print("%s: %s collections during the stop, %d tag table rehash passes"
                      % (collector, facts["GCS"], rehashes))
                self.assertLessEqual(rehashes, TABLE_CALLS, during[-3000:])


if __name__ == "__main__":
    jvmharness.main()
