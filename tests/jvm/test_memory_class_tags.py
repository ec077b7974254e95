"""The application tags the class objects of the classes with survivors while
a memory stop runs: a thread tags the class objects of 200 classes made at run
time (200,000 kept objects, tagged over two earlier cycles) one after the
other, over and over, from before the stop until it returns. Every stop
returns its class list and writes its report with every kept object counted,
and afterwards every class object bears the tag the application set last
(read back through the test-only probe agent), none the stop's own.

A round counts only when a tag call started while the stop ran; a round
without (the tagger got no core in time) is run again, up to a bound, and
where the bound passes with too few such rounds the load kept the scenario
from happening and the test skips. Every stop, counted or not, must keep its
report."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

MAIN = "tressel.memleak.ClassTagsDuringStop"
CLASSES = 200
PER_CLASS = 1000
STOPS = 6
MOST_ROUNDS = 12
COLLECTORS = ["-XX:+UseG1GC", "-XX:+UseSerialGC"]
ROUND = re.compile(r"^ROUND (\d+) (.*)$", re.M)
CLASS_CLASS = "java.lang.Class"


def gen_name(n):
    return "tressel.memleak.Gen%05d" % n


class ClassTagsDuringStop(jvmharness.JvmTestCase):
    def check_report(self, path, facts):
        """The report of one round: every generated class with all its kept
        objects, split evenly over the round's two cycles; besides them at
        most the class objects themselves (java.lang.Class), with the tags
        they bore before the tagger ran again."""
        with open(path, encoding="utf-8") as fh:
            got = json.load(fh)["topNMemoryleakClass"]
        c1, c2 = (int(c) for c in facts["cycles"].split(","))
        half = PER_CLASS // 2
        names = {gen_name(n) for n in range(1, CLASSES + 1)}
        self.assertEqual(set(got) - {CLASS_CLASS}, names)
        sizes = set()
        for name in names:
            entry = got[name]
            self.assertEqual([(e["GCCounter"], e["count"]) for e in entry["gcsurvived"]],
                             [(c1, half), (c2, half)], name)
            self.assertEqual(entry["totalCount"], PER_CLASS, name)
            self.assertEqual(int(entry["totalSize"]),
                             sum(int(e["size"]) for e in entry["gcsurvived"]), name)
            sizes.add(entry["totalSize"])
        self.assertEqual(len(sizes), 1, "classes of one shape with different sizes")
        if CLASS_CLASS in got:
            before = {int(t) for t in facts["before"].split("/")}
            entry = got[CLASS_CLASS]
            self.assertLessEqual(entry["totalCount"], CLASSES)
            self.assertLessEqual({e["GCCounter"] for e in entry["gcsurvived"]}, before)
        return list(got)

    def test_stops_keep_their_reports_while_class_objects_are_tagged(self):
        self.assertTrue(jvmharness.PROBE_LIB and os.path.exists(jvmharness.PROBE_LIB))
        for collector in COLLECTORS:
            with self.subTest(collector=collector):
                # The timeout only guards a hang: a busy machine stretches the
                # rounds to minutes.
                r = self.run_java(MAIN, args=[CLASSES, PER_CLASS, STOPS, MOST_ROUNDS, "report"],
                                  jvm_flags=[collector, "-Xms1g", "-Xmx1g"],
                                  lib=jvmharness.PROBE_LIB, options="vxHome={home},logLevel=1",
                                  timeout=900)
                self.assertCleanExit(r)
                self.assertIn("DONE", r.stdout.split(), r.stdout[-3000:])
                rounds = [(int(n), dict(kv.split("=", 1) for kv in rest.split()))
                          for n, rest in ROUND.findall(r.stdout)]
                lost = [n for n, facts in rounds if facts["stop"] == "NULL"]
                errors = [rec[9] for rec in r.trace_records()
                          if rec[5] == "memoryprofiler.cpp" and rec[8] == "Error"]
                self.assertEqual(lost, [], "%d of %d stops lost their report; the trace log "
                                 "says:\n%s" % (len(lost), len(rounds), "\n".join(errors)))
                self.assertEqual(errors, [])
                for n, facts in rounds:
                    listed = self.check_report(r.path("report-%d.json" % n), facts)
                    self.assertEqual(facts["stop"].split(","), listed, "round %d" % n)
                    self.assertNotIn(int(facts["final"]),
                                     {int(t) for t in facts["before"].split("/")},
                                     "the tags before the stop must differ from those during it")
                    self.assertEqual(facts["lost"], "0",
                                     "round %d: class objects without the application's last "
                                     "tag" % n)
                overlapped = [n for n, facts in rounds if int(facts["started"]) > 0]
                print("%s: %d rounds, %d with tag calls during the stop; calls started and "
                      "passes made during each stop: %s" % (
                          collector, len(rounds), len(overlapped),
                          ", ".join("%s/%s" % (f["started"], f["passes"]) for _, f in rounds)))
                # Every round was checked above; too few overlapping rounds
                # is the load's doing (the tagger got no core while the stop
                # ran), not the agent's.
                if len(overlapped) < STOPS:
                    self.skipTest("the tagging overlapped only %d of %d stops in %d rounds: the "
                                  "load kept the tagger from running while the stops ran"
                                  % (len(overlapped), STOPS, len(rounds)))


if __name__ == "__main__":
    jvmharness.main()
