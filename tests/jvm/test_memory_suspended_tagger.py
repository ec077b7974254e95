"""Memory stops while a thread that tags class objects is suspended, as a
debugger or a tool may suspend a thread: the class taggers call setObjectTag
over the class objects of the classes with survivors in a tight loop, are
suspended at an arbitrary moment (Thread.suspend where the VM still has it,
and a JVMTI SuspendThread from the test-only probe agent), and a third thread
calls the stop.

The taggers are resumed only after the stop returned, or once a generous
bound has passed without it returning: a stop that did not return by then
waited for the suspended thread, and its round fails. Between the stop's
return and the resume, another thread that tags ordinary objects must
complete a call it started after the stop returned (a round where it did not
even start one, the machine being too busy, is only told). After the resume
every stop's report counts every kept object exactly, per class and cycle,
the stop returned its class list, and every class object bears the tag the
application set last (read back through the probe agent)."""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

MAIN = "tressel.memleak.SuspendedTagger"
CLASSES = 4
PER_CLASS = 500
PLAIN = 1000
CLASS_TAGGERS = 4
ROUNDS = 10
BOUND_SECONDS = 30
ROUND = re.compile(r"^ROUND (\d+) (.*)$", re.M)
CLASS_CLASS = "java.lang.Class"
PLAIN_CLASS = "tressel.memleak.SuspendedTagger$Plain"


def gen_name(n):
    return "tressel.memleak.Gen%05d" % n


def java_feature():
    """The feature release of the JDK the tests run on (17, 25...)."""
    out = subprocess.run([jvmharness.JAVA, "-version"], capture_output=True, text=True).stderr
    return int(re.search(r'version "(\d+)', out).group(1))


class SuspendedTagger(jvmharness.JvmTestCase):
    def check_report(self, path, facts):
        """The report of one round: every generated class with all its kept
        objects, split evenly over the round's two cycles; besides them at
        most class objects (java.lang.Class) the class taggers had not
        reached, and ordinary objects of the object tagger that a collection
        of the VM's own made survivors."""
        with open(path, encoding="utf-8") as fh:
            got = json.load(fh)["topNMemoryleakClass"]
        c1, c2 = (int(c) for c in facts["cycles"].split(","))
        half = PER_CLASS // 2
        names = {gen_name(n) for n in range(1, CLASSES + 1)}
        self.assertEqual(set(got) - {CLASS_CLASS, PLAIN_CLASS}, names)
        for name in names:
            entry = got[name]
            self.assertEqual([(e["GCCounter"], e["count"]) for e in entry["gcsurvived"]],
                             [(c1, half), (c2, half)], name)
            self.assertEqual(entry["totalCount"], PER_CLASS, name)
        if CLASS_CLASS in got:
            self.assertLessEqual(got[CLASS_CLASS]["totalCount"], CLASSES)
        if PLAIN_CLASS in got:
            self.assertLessEqual(got[PLAIN_CLASS]["totalCount"], PLAIN)
        return list(got)

    def run_rounds(self, mode):
        r = self.run_java(MAIN, args=[mode, CLASSES, PER_CLASS, CLASS_TAGGERS, ROUNDS,
                                      BOUND_SECONDS, "report"],
                          jvm_flags=["-Xms1g", "-Xmx1g"], lib=jvmharness.PROBE_LIB,
                          options="vxHome={home},logLevel=1", timeout=ROUNDS * BOUND_SECONDS + 600)
        self.assertCleanExit(r)
        self.assertIn("DONE", r.stdout.split(), r.stdout[-3000:])
        self.assertIn("SUSPEND %s" % mode, r.stdout)
        rounds = [(int(n), dict(kv.split("=", 1) for kv in rest.split()))
                  for n, rest in ROUND.findall(r.stdout)]
        self.assertEqual(len(rounds), ROUNDS)
        print("%s: stop durations (ms): %s; object tagger: %s" % (
            mode, ", ".join(f["stopMs"] for _, f in rounds),
            ", ".join("%s/%s" % (f["other"], f["otherDuring"]) for _, f in rounds)))
        return r, rounds

    def test_stops_return_while_a_tagger_is_suspended(self):
        # Each check in a subtest of its own: a stop that waited for the
        # suspended taggers still shows whether its report and the tags
        # came out whole after the resume.
        self.assertTrue(jvmharness.PROBE_LIB and os.path.exists(jvmharness.PROBE_LIB))
        modes = ["thread", "jvmti"] if java_feature() < 20 else ["jvmti"]
        for mode in modes:
            r, rounds = None, []
            with self.subTest(suspend=mode):
                r, rounds = self.run_rounds(mode)
            if r is None:
                continue
            held = [n for n, f in rounds if f["held"] == "1"]
            # The object tagger waited with the stop: it completed no call
            # in the second half of the bound.
            blocked = [n for n, f in rounds if f["other"] == "blocked"]
            with self.subTest(suspend=mode, check="stops returned while suspended"):
                self.assertEqual(held, [], "%d of %d stops did not return within %d s while %d "
                                 "class taggers were suspended (rounds %s); in %d of them the "
                                 "object tagger completed no tag in the second half of the wait" % (
                                     len(held), len(rounds), BOUND_SECONDS, CLASS_TAGGERS, held,
                                     len(blocked)))
            with self.subTest(suspend=mode, check="trace log"):
                errors = [rec[9] for rec in r.trace_records()
                          if rec[5] == "memoryprofiler.cpp" and rec[8] == "Error"]
                self.assertEqual(errors, [])
            idle = [n for n, f in rounds if f["other"] == "idle"]
            if idle:
                print("%s: in rounds %s the object tagger started no call between the stop's "
                      "return and the bound (no core for it): its going on was not seen there"
                      % (mode, idle))
            for n, facts in rounds:
                with self.subTest(suspend=mode, round=n):
                    self.assertNotEqual(facts["other"], "held",
                                        "the object tagger's call did not end while the class "
                                        "taggers stayed suspended")
                    self.assertNotEqual(facts["stop"], "NULL", "the stop lost its report")
                    listed = self.check_report(r.path("report-%d.json" % n), facts)
                    self.assertEqual(facts["stop"].split(","), listed)
                    self.assertNotEqual(facts["final"], facts["before"])
                    self.assertEqual(facts["lost"], "0",
                                     "class objects without the application's last tag")


if __name__ == "__main__":
    jvmharness.main()
