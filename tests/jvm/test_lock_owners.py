"""Owners of a chosen lock named in a crowd, in a real JVM.

The workload (tressel.lock.OwnerCrowd) has a few holder threads keeping one
lock for a millisecond at a time while a crowd of a few hundred threads
takes it for a moment each, and bystander threads run beside them holding
monitors of their own. Every thread that held the lock wrote its name down
while it held it. In the detail stage the agent names the owner of the lock
at contended enters (asking the likely owners first, the VM or every live
thread when they no longer hold it, within the stop-time budget): every
owner the report names must be a thread that truly held the lock, and
owners must be named at all. How many enters got an owner depends on the
budget and the machine's load, so no count is checked.

Many chosen locks contended in rounds (tressel.lock.OwnerRounds), each
while its one holder keeps it: every enter recorded without an owner is
said in the trace log, either as left out ("Lock owners left out: N ...",
the lines of the session summing to what the budget left out, the last of
them written at the detail stop) or as searched and not found; none is
left out because other stops kept the turn."""
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

# The crowd threads the summary stage waits to see block on the lock and get
# through (tressel.lock.LockStops.SUMMARY_NEEDED).
SUMMARY_NEEDED = 3
CROWD = 300
# How long the crowd test runs its scenario again while the budget leaves out
# the searches that would name a holder: far above any run, also on a busy
# machine.
NAMED_DEADLINE = 240


class OwnerCrowd(jvmharness.JvmTestCase):
    def test_owners_named_in_a_crowd_are_true_holders(self):
        # The owner searches name a holder unless the stop-time budget left
        # out all of them or all but a few (a machine busy with other work
        # makes every stop slow), which the trace log says: then the
        # scenario runs again, in a VM with a budget of its own, up to a
        # deadline far above any run; past it the load kept the scenario
        # from happening.
        end = time.monotonic() + NAMED_DEADLINE
        while True:
            r = self.run_java("tressel.lock.OwnerCrowd", options="vxHome={home},logLevel=2",
                              args=["report.json", "stacks.txt", CROWD, 1500], timeout=300)
            self.assertCleanExit(r)
            out = r.stdout
            self.assertIn("DONE\n", out)
            results = dict(re.findall(r"^RESULT (\w+) (-?\d+)$", out, re.M))
            self.assertEqual(results["stop"], "1", out[-3000:])
            if int(results["summaryThrough"]) < SUMMARY_NEEDED:
                self.skipTest("only %s crowd threads were seen to block on the lock and get "
                              "through in the summary stage's wait: the load kept the lock from "
                              "being contended" % results["summaryThrough"])
            # The detail stage lasted until three quarters of the crowd had a
            # contended enter in it, up to a bound far above any run.
            if int(results["through"]) * 4 < CROWD * 3:
                self.skipTest("only %s of %d crowd threads were seen to block on the lock and get "
                              "through in the detail stage's wait: the load kept the lock from "
                              "being contended" % (results["through"], CROWD))
            lock = re.search(r"^LOCK (\S+)$", out, re.M).group(1)
            held = set(re.findall(r"^HELD (\S+)$", out, re.M))
            self.assertTrue(any(h.startswith("holder-") for h in held), sorted(held)[:10])
            self.assertFalse(any(h.startswith("bystander-") for h in held))

            with open(r.path("report.json"), encoding="utf-8") as fh:
                doc = json.load(fh)
            self.assertIn(lock, doc["lockmap"])
            crowd = [t for t in doc["lockmap"][lock]["threadbean"] if t.startswith("crowd-")]
            self.assertGreaterEqual(len(crowd), 100, len(crowd))
            owners = doc["blockingThreads"]
            wrong = sorted(set(owners) - held)
            self.assertEqual(wrong, [], "named as owners but never held the lock")
            if owners:
                self.assertGreater(sum(o["blockCount"] for o in owners.values()), 0, owners)
            # The holders keep the lock nearly all the time: they are among the
            # owners, unless the budget left out nearly every search.
            if any(name.startswith("holder-") for name in owners):
                return
            told, left_out = jvmharness.owners_left_out(r)
            self.assertGreater(left_out, 0, "no holder was named (owners: %s) and no owner search "
                               "was left out; trace:\n%s" % (sorted(owners),
                                                             r.trace_text()[-3000:]))
            if time.monotonic() >= end:
                self.skipTest("the stop-time budget left out the owner searches that would name "
                              "a holder in every run for %d s (owners named: %s; the last said: "
                              "%s): the load kept the scenario from happening"
                              % (NAMED_DEADLINE, sorted(owners), told[-1:]))

    def test_every_enter_without_an_owner_is_said(self):
        # 16 locks x 40 rounds. At trace level 4 every contended enter of a
        # chosen lock recorded without an owner is in the trace log: summed
        # over the "Lock owners left out" lines, or one "monitor usage owner
        # not found" line each (the owner had let go before it was asked).
        locks, rounds = 16, 40
        r = self.run_java("tressel.lock.OwnerRounds", options="vxHome={home},logLevel=4",
                          args=["report.json", "stacks.txt", locks, rounds, 200], timeout=400)
        self.assertCleanExit(r)
        out = r.stdout
        self.assertIn("DONE\n", out)
        results = dict(re.findall(r"^RESULT (\w+) (-?\d+)$", out, re.M))
        self.assertEqual(results["stop"], "1", out[-3000:])
        names = dict(re.findall(r"^LOCK (\d+) (\S+)$", out, re.M))
        with open(r.path("report.json"), encoding="utf-8") as fh:
            doc = json.load(fh)
        owners = doc["blockingThreads"]
        enters = named = 0
        for i, lock in names.items():
            self.assertIn(lock, doc["lockmap"])
            enters += doc["lockmap"][lock]["threadbean"]["contender-" + i]["count"]
            named += owners.get("holder-" + i, {"blockCount": 0})["blockCount"]
        # Every owner named is the lock's holder.
        self.assertEqual(sorted(set(owners) - {"holder-%d" % i for i in range(locks)}), [])
        self.assertEqual(enters, locks * rounds)
        told, left_out = jvmharness.owners_left_out(r)
        not_found = sum(1 for cols in r.trace_records()
                        if cols[8] == "Error" and cols[9] == "monitor usage owner not found")
        sys.stderr.write("%d enters, %d with their owner, %d said left out in %d lines, %d not "
                         "found\n" % (enters, named, left_out, len(told), not_found))
        self.assertEqual(left_out + not_found, enters - named, told)
        # What is left out is left out for the budget, never for a queue.
        for line in told:
            self.assertIn(" 0 with other stops keeping the turn", line)


if __name__ == "__main__":
    jvmharness.main()
