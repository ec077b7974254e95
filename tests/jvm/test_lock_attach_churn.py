"""The lock detail stage while native threads attach and detach.

Eight threads contend for the one lock chosen for the detail stage while
four native threads of a JNI library (tests/jvm/churn) attach to the VM and
detach again in a loop. On JDK 25 the VM's own monitor-usage query
(GetObjectMonitorUsage) crashes the VM within a second when asked for a
contended monitor's owner meanwhile (SIGSEGV in the VM's walk of its thread
list). The agent must find the owner without it there: every run ends
cleanly, and the lock's owners are still reported (a run whose owner
searches the stop-time budget left out, as it says in the trace log, shows
no owners; where every run was such a run the test skips).

Runs on the JVM the harness is given, like every real-JVM test: the JDK 25
copy is the one that crashed; on JDK 17 the query is still asked and must
stay safe. TRESSEL_CHURN_LIB names the JNI library (default:
libattachchurn.so beside the compiled test classes).
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

CHURN_LIB = os.environ.get("TRESSEL_CHURN_LIB") or os.path.join(
    os.path.dirname(os.path.abspath(jvmharness.CLASSES or ".")), "libattachchurn.so")
RUNS = 3
CONTENDERS = 8
CHURNERS = 4
DETAIL_MS = 3000


class AttachChurn(jvmharness.JvmTestCase):
    def test_detail_stage_survives_attaching_threads(self):
        self.assertTrue(os.path.exists(CHURN_LIB), CHURN_LIB)
        named, cut = 0, []
        for i in range(RUNS):
            # The timeout only guards a hang: the scenario waits for each
            # stage's contention and for the attaches up to bounds of its own
            # (minutes each, far above any run).
            r = self.run_java("tressel.lock.AttachChurn", options="vxHome={home},logLevel=3",
                              args=[CHURN_LIB, "report.json", "stacks.txt", CONTENDERS, CHURNERS,
                                    DETAIL_MS], timeout=900)
            self.assertCleanExit(r)
            out = r.stdout
            self.assertIn("DONE\n", out)
            results = dict(re.findall(r"^RESULT (\w+) (-?\d+)$", out, re.M))
            self.assertEqual(results["startDetail"], "0", out)
            self.assertEqual(results["stopLock"], "1", out)
            # The detail stage lasted until the native threads had attached
            # 200 times, up to minutes: attaches held up that long are held
            # up by the agent, not by the load.
            attaches = int(re.search(r"^ATTACHES (\d+)$", out, re.M).group(1))
            self.assertGreater(attaches, 100, "the native threads did not churn")
            # Each stage lasted until the lock was contended in it, up to
            # minutes.
            through = (int(results["summaryThrough"]), int(results["detailThrough"]))
            if min(through) < 1:
                self.skipTest("run %d: %d contenders were seen to block on the lock and get "
                              "through in the summary stage, %d in the detail stage: the load "
                              "kept the lock from being contended" % ((i + 1,) + through))
            lock = re.search(r"^LOCK (\S+)$", out, re.M).group(1)
            with open(r.path("report.json"), encoding="utf-8") as fh:
                doc = json.load(fh)
            self.assertIn(lock, doc["lockmap"], "run %d" % (i + 1))
            owners = doc["blockingThreads"]
            for name, b in owners.items():
                self.assertTrue(name.startswith("churn-contender-"), name)
                self.assertGreater(b["blockCount"] + b["blockingCount"], 0, b)
            if owners:
                named += 1
                continue
            # No owner found: only where the stop-time budget left owner
            # searches out (a machine busy with other work makes every stop
            # slow), which the trace log says.
            told, left_out = jvmharness.owners_left_out(r)
            self.assertGreater(left_out, 0, "run %d: no owner of the chosen lock was found and no "
                               "owner search was left out" % (i + 1))
            cut.append(told[-1:])
        if not named:
            self.skipTest("the stop-time budget left out the owner searches in each of %d runs "
                          "(%s): the load kept the owners from being found" % (RUNS, cut))


if __name__ == "__main__":
    jvmharness.main()
