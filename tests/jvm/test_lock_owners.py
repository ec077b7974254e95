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
budget and the machine's load, so no count is checked."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402


class OwnerCrowd(jvmharness.JvmTestCase):
    def test_owners_named_in_a_crowd_are_true_holders(self):
        r = self.run_java("tressel.lock.OwnerCrowd", options="vxHome={home},logLevel=2",
                          args=["report.json", "stacks.txt", 300, 1500], timeout=300)
        self.assertCleanExit(r)
        out = r.stdout
        self.assertIn("DONE\n", out)
        results = dict(re.findall(r"^RESULT (\w+) (-?\d+)$", out, re.M))
        self.assertEqual(results["stop"], "1", out[-3000:])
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
        self.assertTrue(owners, "no owner named; trace:\n" + r.trace_text()[-3000:])
        wrong = sorted(set(owners) - held)
        self.assertEqual(wrong, [], "named as owners but never held the lock")
        self.assertGreater(sum(o["blockCount"] for o in owners.values()), 0, owners)
        # The holders keep the lock nearly all the time: they are among the owners.
        self.assertTrue(any(name.startswith("holder-") for name in owners), sorted(owners))


if __name__ == "__main__":
    jvmharness.main()
