"""A whole lock session in a real JVM: start, summary, stop summary, detail,
stop detail, stop; then the JSON report and the stack file it left.

The workload (tressel.lock.LockContention) has a hot lock, a lock held long by
one holder thread, a static synchronized method, a cold lock and a wait loop;
it prints each monitor's "<class>@<identityHashCode>" and the natives' results.
"""
import collections
import json
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

TOP_N = 3
TOP_KEYS = ["sessionname", "sessionid", "lockmap", "stacktracemap", "blockingThreads"]
LOCK_KEYS = ["id", "count", "graph", "totalBlockTime", "totalWaitTime", "threadbean"]
THREAD_KEYS = ["name", "count", "totalBlockTime", "totalWaitTime", "stacktracebean"]
BLOCKING_KEYS = ["name", "blockingCount", "blockCount", "totalBlockingTime", "stacktracebean"]
STACK_KEYS = ["count", "hashcode"]


def ordered(pairs):
    return collections.OrderedDict(pairs)


class LockSession(jvmharness.JvmTestCase):
    def test_whole_session_report_and_stack_file(self):
        tmp = tempfile.mkdtemp(prefix="tressel-lock-")
        report = os.path.join(tmp, "report.json")
        stacks = os.path.join(tmp, "stacks.txt")
        r = self.run_java("tressel.lock.LockContention",
                          args=[report, stacks, 1500, 2000, TOP_N, "rebuild"],
                          options="vxHome={home},logLevel=1", tmp=tmp)
        self.assertCleanExit(r)
        out = r.stdout
        results = dict(re.findall(r"^RESULT (\w+) (-?\d+)$", out, re.M))
        # The summary stage lasted until five of the six hot workers and both
        # waiters of the static method and of the held lock had a contended
        # enter that ended in it, and the detail stage until five hot workers
        # had one in it, however long a busy machine took (up to a bound far
        # above any run).
        summary = re.search(r"^SUMMARY hot (\d+) static (\d+) held (\d+)$", out, re.M)
        through = int(results.pop("through", "0"))
        seen = [int(n) for n in summary.groups()] + [through]
        if any(n < wanted for n, wanted in zip(seen, (5, 2, 2, 5))):
            self.skipTest("too few threads were seen to block on their lock and get through "
                          "(summary stage: %s; detail stage: %d hot workers): the load kept the "
                          "locks from being contended" % (summary.group(0), through))
        self.assertEqual(results, {"startLock": "1", "startSummary": "0", "stopSummary": "0",
                                   "startDetail": "0", "rebuild": "1", "stopDetail": "0",
                                   "stopLock": "1"}, out + r.stderr)
        locks = dict(re.findall(r"^LOCK (\w+) (\S+)$", out, re.M))
        self.assertTrue(locks["static"].startswith("java.lang.Class@"), locks)
        detail_wall = int(re.search(r"^WALL detail (\d+)$", out, re.M).group(1)) / 1e9

        with open(report, "rb") as fh:
            raw = fh.read()
        self.assertTrue(raw.startswith(b"\n{\n"), raw[:40])
        self.assertTrue(raw.endswith(b"\n}"), raw[-40:])
        doc = json.loads(raw.decode("utf-8"), object_pairs_hook=ordered)

        # Member order of every record.
        self.assertEqual(list(doc), TOP_KEYS)
        self.assertEqual(doc["sessionname"], "lock-e2e")
        self.assertEqual(doc["sessionid"], 42)
        lockmap = doc["lockmap"]
        self.assertGreaterEqual(len(lockmap), 1)
        self.assertLessEqual(len(lockmap), TOP_N)
        for name, lock in lockmap.items():
            self.assertEqual(list(lock), LOCK_KEYS, name)
            self.assertEqual(lock["id"], name)
            for tname, th in lock["threadbean"].items():
                self.assertEqual(list(th), THREAD_KEYS)
                self.assertEqual(th["name"], tname)
                for h, st in th["stacktracebean"].items():
                    self.assertEqual(list(st), STACK_KEYS)
                    self.assertEqual(st["hashcode"], h)
        for bname, b in doc["blockingThreads"].items():
            self.assertEqual(list(b), BLOCKING_KEYS)
            self.assertEqual(b["name"], bname)

        # The hot lock first, named as Java printed it; the cold one left out.
        names = list(lockmap)
        self.assertEqual(names[0], locks["hot"], names)
        self.assertNotIn(locks["cold"], names)
        hot = lockmap[locks["hot"]]

        # Every event counted in the detail stage sits in a minute slot and on its
        # thread, also after the rebuild of the callback table in the middle of
        # the detail stage. The count restarts when the hot locks are chosen, a
        # moment before the detail stage begins: an event in between adds to the
        # count alone, so the count may exceed the slots by those events. Each
        # of them was a contended enter during the call that starts the detail
        # stage, taken by its thread then or after the call (one at most per
        # thread): however long a busy machine held the call up, no more than
        # the workload's enters during the call and one per thread.
        between = int(re.search(r"^ENTERED start-detail (\d+)$", out, re.M).group(1))
        between += int(re.search(r"^THREADS (\d+)$", out, re.M).group(1))
        for name, lock in lockmap.items():
            self.assertEqual(len(lock["graph"]), 2, name)  # 120 s session: two minutes
            in_slots = sum(lock["graph"])
            self.assertLessEqual(in_slots, lock["count"], name)
            self.assertLessEqual(lock["count"] - in_slots, between, name)
            self.assertEqual(sum(t["count"] for t in lock["threadbean"].values()), in_slots, name)

        # Block times against wall time: six hot workers, at most five blocked at once.
        self.assertGreaterEqual(hot["totalBlockTime"], 1, hot)
        self.assertLessEqual(hot["totalBlockTime"], 6 * detail_wall + 1, hot)
        workers = {t for t in hot["threadbean"] if t.startswith("hot-worker-")}
        self.assertGreaterEqual(len(workers), 5, list(hot["threadbean"]))
        self.assertLessEqual(sum(t["totalBlockTime"] for t in hot["threadbean"].values()),
                             hot["totalBlockTime"])
        for t in hot["threadbean"].values():
            self.assertLessEqual(t["totalBlockTime"], detail_wall + 1)

        # The holder blocks the others on its lock.
        if locks["hold"] in lockmap:
            self.assertIn("lock-holder", doc["blockingThreads"])
            self.assertGreaterEqual(doc["blockingThreads"]["lock-holder"]["blockCount"], 1)

        # Every stack hash of the report is in the stack file exactly once,
        # and the workers' frames are there.
        with open(stacks, "rb") as fh:
            lines = fh.read().decode("utf-8").split("\n")
        self.assertEqual(lines[-1], "")
        file_hashes = collections.Counter()
        texts = {}
        for line in lines[:-1]:
            m = re.match(r"^(\d{1,20})=\[(.*)\]$", line)
            self.assertIsNotNone(m, line)
            file_hashes[m.group(1)] += 1
            texts[m.group(1)] = m.group(2)
        self.assertEqual(set(doc["stacktracemap"]), set(file_hashes))
        self.assertTrue(all(n == 1 for n in file_hashes.values()), file_hashes)
        for th in list(hot["threadbean"].values()) + list(doc["blockingThreads"].values()):
            for h in th["stacktracebean"]:
                self.assertIn(h, file_hashes)
        self.assertEqual(list(doc["stacktracemap"]), sorted(doc["stacktracemap"], key=int))
        for h, v in doc["stacktracemap"].items():
            self.assertEqual(v, "")
        hot_stacks = [texts[h] for t in workers for h in hot["threadbean"][t]["stacktracebean"]]
        self.assertTrue(any(s.startswith("at tressel.lock.LockContention.hotWork(),")
                            for s in hot_stacks), hot_stacks[:3])
        self.assertTrue(any("at tressel.lock.LockContention.staticWork()" in s
                            for s in texts.values()))
        self.assertTrue(any("at java.lang.Object.wait()" in s or "LockContention.waitWork()" in s
                            for s in texts.values()))
        for s in texts.values():
            self.assertFalse(s.endswith(","), s)


if __name__ == "__main__":
    jvmharness.main()
