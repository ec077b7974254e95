"""Classes unloaded while a memory stop runs: a class loader with 200 classes
made at run time and 60,000 tagged objects of them (survivors of an earlier
cycle) is dropped, dead but not yet collected, beside 300,000 live tagged
Leaky objects; a thread then calls System.gc() over and over from some point
of the stop on. Every stop returns its class list and writes its report:
the live objects counted exactly, the dropped loader's objects either counted
whole or left out (the heap as it is; a class left out after others of its
loader were counted is said by a warn line).

What the test waits for: rounds in which the first full collection since the
drop, the one that unloads the dropped classes, started after the stop began
and had ended when it returned. Each round starts the collections at another
fraction of the first stop's length, so across rounds that collection falls
between any two steps of the stop (for a stop that counts first and reads
names after, between the two). A stop that reads the names of the classes it
counted only by the marks it gave their class objects loses the whole report
when the collection falls after the count and before a name query: in a fifth
to a half of these rounds here (the fewer, the busier the machine), so the
test asks for EVENTS such rounds (at most MOST_ROUNDS rounds in all, started
within DEADLINE_MS; fewer such rounds by then skip the test with a message) and fails at once on any
stop without a report. It is a matter of odds, not certainty:
even at the lower rate such a stop comes through EVENTS rounds untouched in
about one run in a hundred."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

MAIN = "tressel.memleak.UnloadDuringStop"
DROPPED_CLASSES = 200
PER_CLASS = 300
LIVE = 300000
EVENTS = 20
MOST_ROUNDS = 100
# No round starts after this: a busy machine makes a round take seconds.
DEADLINE_MS = 240000
LEAKY = "tressel.memleak.Leaky"
ROUND = re.compile(r"^ROUND (\d+) (.*)$", re.M)


def dropped_name(n):
    # The dropped objects are arrays of the loader's classes.
    return "Ltressel.memleak.Gen%05d" % (10000 + n)


class UnloadDuringStop(jvmharness.JvmTestCase):
    def check_report(self, path):
        """The live objects exactly; of the dropped classes, those present
        with all their objects, in the live objects' cycle. Returns the
        report's classes in order and how many dropped classes it holds."""
        with open(path, encoding="utf-8") as fh:
            got = json.load(fh)["topNMemoryleakClass"]
        dropped = {dropped_name(n) for n in range(1, DROPPED_CLASSES + 1)}
        self.assertLessEqual(set(got) - dropped, {LEAKY})
        live = got[LEAKY]
        self.assertEqual(live["totalCount"], LIVE)
        self.assertEqual(len(live["gcsurvived"]), 1, live)
        cycle = live["gcsurvived"][0]["GCCounter"]
        present = dropped & set(got)
        for name in present:
            self.assertEqual([(e["GCCounter"], e["count"]) for e in got[name]["gcsurvived"]],
                             [(cycle, PER_CLASS)], name)
        return list(got), len(present)

    def test_stops_keep_their_reports_while_dropped_classes_unload(self):
        r = self.run_java(MAIN, args=[DROPPED_CLASSES, PER_CLASS, LIVE, EVENTS, MOST_ROUNDS,
                                      "report", DEADLINE_MS],
                          jvm_flags=["-XX:+UseG1GC", "-Xms1g", "-Xmx1g"],
                          options="vxHome={home},logLevel=1", timeout=900)
        self.assertCleanExit(r)
        self.assertIn("DONE", r.stdout.split(), r.stdout[-3000:])
        rounds = [(int(n), dict(kv.split("=", 1) for kv in rest.split()))
                  for n, rest in ROUND.findall(r.stdout)]
        events = [n for n, facts in rounds if facts["event"] == "true"]
        lost = [n for n, facts in rounds if facts["stop"] == "NULL"]
        records = [rec for rec in r.trace_records() if rec[5] == "memoryprofiler.cpp"]
        errors = [rec[9] for rec in records if rec[8] == "Error"]
        if lost:
            self.fail("the stop of round %d lost its report (%d rounds so far had the first full "
                      "collection since the drop during the stop); the trace log says:\n%s"
                      % (lost[0], len(events), "\n".join(errors)))
        self.assertEqual(errors, [])
        partial = []
        for n, facts in rounds:
            self.assertEqual(facts["kept"], "false",
                             "round %d: the dropped loader outlived many collections after "
                             "the stop" % n)
            listed, present = self.check_report(r.path("report-%d.json" % n))
            self.assertEqual(facts["stop"].split(","), listed, "round %d" % n)
            if 0 < present < DROPPED_CLASSES:
                partial.append(n)
        if partial:
            # Some of the loader's classes were counted and the rest left out.
            warns = [rec[9] for rec in records if rec[8] == "warn"]
            self.assertTrue(warns, "rounds %s left out dropped classes without a warn line"
                            % partial)
        print("%d rounds, %d with the first full collection since the drop during the stop; "
              "the loader collected before the stop returned in %d; dropped classes in part "
              "in %d" % (len(rounds), len(events),
                         sum(f["unloaded"] == "true" for _, f in rounds), len(partial)))
        if len(events) < EVENTS:
            # A machine so busy that the collections seldom fell inside the
            # stop: what ran is checked above, but it cannot show much.
            self.skipTest("only %d of %d rounds (%s) had the first full collection since the drop "
                          "during the stop: the load kept the scenario from happening"
                          % (len(events), len(rounds), "all there were"
                             if len(rounds) >= MOST_ROUNDS else
                             "those started within %d s" % (DEADLINE_MS // 1000)))


if __name__ == "__main__":
    jvmharness.main()
