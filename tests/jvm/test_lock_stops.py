"""Lock session stops in a real JVM: a crowd of threads waiting on the chosen
lock under -Xcheck:jni, and a stop whose stack file cannot be written,
retried after its folder was made, with the report behind a link to a
private file.

The workload (tressel.lock.LockStops) has one lock held in turns by a holder
thread while the crowd waits to enter it."""
import collections
import json
import os
import re
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402


class LockStops(jvmharness.JvmTestCase):
    def run_stops(self, crowd, detail_ms, folder, jvm_flags=(), prepare=None):
        tmp = tempfile.mkdtemp(prefix="tressel-stops-")
        paths = {"report": os.path.join(tmp, "report.json"),
                 "stacks": os.path.join(tmp, "stacks.txt")}
        if prepare:
            prepare(tmp, paths)
        r = self.run_java("tressel.lock.LockStops",
                          args=[paths["report"], paths["stacks"], crowd, detail_ms,
                                folder(tmp) if folder else "-"],
                          options="vxHome={home},logLevel=1", tmp=tmp, jvm_flags=jvm_flags)
        self.assertCleanExit(r)
        self.assertIn("DONE", r.stdout)
        results = dict(re.findall(r"^RESULT (\w+) (-?\d+)$", r.stdout, re.M))
        lock = re.search(r"^LOCK (\S+)$", r.stdout, re.M).group(1)
        return r, paths, results, lock

    def load(self, path):
        with open(path, "rb") as fh:
            return json.loads(fh.read().decode("utf-8"))

    def stack_lines(self, path):
        with open(path, "r", encoding="utf-8") as fh:
            lines = fh.read().split("\n")
        self.assertEqual(lines[-1], "")
        return collections.Counter(re.match(r"^(\d+)=\[", line).group(1) for line in lines[:-1])

    def test_crowd_waiting_on_the_chosen_lock_keeps_check_jni_quiet(self):
        r, paths, results, lock = self.run_stops(200, 1500, None, jvm_flags=["-Xcheck:jni"])
        out = r.stdout + r.stderr
        flood = [line for line in out.splitlines() if "exceeds capacity" in line]
        self.assertEqual(flood, [], "%d lines, the first: %s" % (len(flood), flood[:1]))
        self.assertEqual(results["stop"], "1", out[-3000:])
        doc = self.load(paths["report"])
        self.assertIn(lock, doc["lockmap"])
        # The crowd really waited there in the detail stage, and the owner
        # queries found the holder.
        crowd = [t for t in doc["lockmap"][lock]["threadbean"] if t.startswith("crowd-")]
        self.assertGreaterEqual(len(crowd), 100, len(crowd))
        self.assertIn("holder", doc["blockingThreads"])

    def test_failed_stop_is_retried_through_a_link_to_a_private_report(self):
        def prepare(tmp, paths):
            os.mkdir(os.path.join(tmp, "real"))
            real = os.path.join(tmp, "real", "report.json")
            with open(real, "w") as fh:
                fh.write("old")
            os.chmod(real, 0o600)
            os.symlink(real, paths["report"])
            paths["stacks"] = os.path.join(tmp, "later", "stacks.txt")

        r, paths, results, lock = self.run_stops(20, 800, lambda tmp: os.path.join(tmp, "later"),
                                                 prepare=prepare)
        self.assertEqual((results["stop"], results["mkdir"], results["retry"]), ("0", "1", "1"),
                         r.stdout)
        # The failed stop left the report as it was.
        self.assertIn("SIZE 3", r.stdout)
        real = os.path.join(r.tmp, "real", "report.json")
        self.assertTrue(os.path.islink(paths["report"]))
        self.assertEqual(stat.S_IMODE(os.stat(real).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(os.path.join(r.tmp, "real"))), ["report.json"])
        # The retry wrote the whole session: the lock with its threads, and
        # every stack hash of the report once in the stack file.
        doc = self.load(real)
        self.assertEqual(doc["sessionname"], "stops")
        self.assertIn(lock, doc["lockmap"])
        self.assertGreaterEqual(len(doc["lockmap"][lock]["threadbean"]), 5)
        self.assertTrue(doc["stacktracemap"])
        lines = self.stack_lines(paths["stacks"])
        self.assertEqual(set(lines), set(doc["stacktracemap"]))
        self.assertTrue(all(n == 1 for n in lines.values()), lines)


if __name__ == "__main__":
    jvmharness.main()
