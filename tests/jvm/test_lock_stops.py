"""Lock session stops in a real JVM: a crowd of threads waiting on the chosen
lock under -Xcheck:jni, and a stop whose stack file cannot be written,
retried after its folder was made, with the report behind a link to a
private file; a second stop after a good one; a pipe as stack file, failed stops while another process
appends to the stack file, and a report link or a folder link of the path
planted by another user in a shared sticky folder.

The workload (tressel.lock.LockStops) has one lock held in turns by a holder
thread while the crowd waits to enter it."""
import collections
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402


# Appends numbered lines to a file, one write each, until a stop file
# appears; prints how many it wrote.
APPENDER = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
n = 0
while not os.path.exists(sys.argv[2]):
    os.write(fd, b"appender %d\n" % n)
    n += 1
os.close(fd)
print(n)
"""

NOBODY = 65534
# How long the crowd test runs its scenario again while the budget leaves the
# holder out: far above any run, also on a busy machine.
CHECK_JNI_DEADLINE = 240


class LockStops(jvmharness.JvmTestCase):
    def run_stops(self, crowd, detail_ms, folder, jvm_flags=(), prepare=None, stops=1,
                  timeout=300, level=1):
        tmp = tempfile.mkdtemp(prefix="tressel-stops-")
        paths = {"report": os.path.join(tmp, "report.json"),
                 "stacks": os.path.join(tmp, "stacks.txt")}
        if prepare:
            prepare(tmp, paths)
        r = self.run_java("tressel.lock.LockStops",
                          args=[paths["report"], paths["stacks"], crowd, detail_ms,
                                folder(tmp) if folder else "-", stops],
                          options="vxHome={home},logLevel=%d" % level, tmp=tmp,
                          jvm_flags=jvm_flags, timeout=timeout)
        self.assertCleanExit(r)
        self.assertIn("DONE", r.stdout)
        results = dict(re.findall(r"^RESULT (\w+) (-?\d+)$", r.stdout, re.M))
        # The detail stage lasted until three quarters of the crowd had a
        # contended enter in it, however long a busy machine took, up to a
        # bound far above any run (LockStops.CROWD_LIMIT_MS).
        if int(results["through"]) * 4 < crowd * 3:
            self.skipTest("only %s of %d crowd threads were seen to block on the lock and get "
                          "through in the detail stage's wait: the load kept the lock from being "
                          "contended" % (results["through"], crowd))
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
        # The owner searches find the holder unless the stop-time budget left
        # them all out (a machine busy with other work makes every stop
        # slow), which the trace log says: then the scenario runs again, in a
        # VM with a budget of its own, up to a deadline far above any run;
        # past it the load kept the scenario from happening.
        end = time.monotonic() + CHECK_JNI_DEADLINE
        while True:
            r, paths, results, lock = self.run_stops(200, 1500, None,
                                                     jvm_flags=["-Xcheck:jni"], level=2)
            out = r.stdout + r.stderr
            flood = [line for line in out.splitlines() if "exceeds capacity" in line]
            self.assertEqual(flood, [], "%d lines, the first: %s" % (len(flood), flood[:1]))
            self.assertEqual(results["stop"], "1", out[-3000:])
            doc = self.load(paths["report"])
            self.assertIn(lock, doc["lockmap"])
            # The crowd really waited there in the detail stage, and the owner
            # searches found the holder.
            crowd = [t for t in doc["lockmap"][lock]["threadbean"] if t.startswith("crowd-")]
            self.assertGreaterEqual(len(crowd), 100, len(crowd))
            if "holder" in doc["blockingThreads"]:
                return
            told, left_out = jvmharness.owners_left_out(r)
            self.assertGreater(left_out, 0, "the holder was never named and no owner search "
                               "was left out: %s" % sorted(doc["blockingThreads"]))
            if time.monotonic() >= end:
                self.skipTest("the stop-time budget left the holder out of every run for %d s "
                              "(the last said: %s): the load kept the scenario from happening"
                              % (CHECK_JNI_DEADLINE, told[-1:]))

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

    def test_second_stop_writes_an_empty_report_over_a_good_one(self):
        # A stop that wrote its report clears the session's data but leaves
        # the session open (the pages warn of this): a second stop to the
        # same path writes an empty report over the first and returns 1.
        r, paths, _, lock = self.run_stops(10, 300, None, stops=2)
        self.assertEqual(re.findall(r"^RESULT stop (-?\d+)$", r.stdout, re.M), ["1", "1"])
        doc = self.load(paths["report"])
        self.assertEqual(doc["sessionname"], "stops")
        self.assertEqual((doc["lockmap"], doc["stacktracemap"], doc["blockingThreads"]),
                         ({}, {}, {}))
        # The first stop had the session's data: it appended the stacks that
        # blocked on the lock, once each; the second appended nothing.
        lines = self.stack_lines(paths["stacks"])
        self.assertTrue(lines)
        self.assertTrue(all(n == 1 for n in lines.values()), lines)

    def check_retried_session(self, r, paths, lock):
        """The retry wrote the whole session, and every stack hash of the
        report is in the stack file once."""
        doc = self.load(paths["report"])
        self.assertEqual(doc["sessionname"], "stops")
        self.assertIn(lock, doc["lockmap"])
        self.assertTrue(doc["stacktracemap"])
        lines = self.stack_lines(paths["stacks"])
        self.assertEqual(set(lines), set(doc["stacktracemap"]))
        self.assertTrue(all(n == 1 for n in lines.values()), lines)

    def error_lines(self, r):
        return [rec[9] for rec in r.trace_records() if rec[8] == "Error"]

    def test_pipe_as_stack_file_fails_the_stop_at_once(self):
        # No reader on the pipe: the stop must not wait for one. It fails,
        # keeps the session, and the retry to a plain file writes it whole.
        def prepare(tmp, paths):
            paths["stacks"] = os.path.join(tmp, "stacks.txt")
            os.mkfifo(paths["stacks"])

        r, paths, results, lock = self.run_stops(
            10, 600, lambda tmp: "rm:" + os.path.join(tmp, "stacks.txt"), prepare=prepare,
            timeout=120)
        self.assertEqual((results["stop"], results["rm"], results["retry"]), ("0", "1", "1"),
                         r.stdout)
        self.assertTrue(any("Unable to write the stack file " + paths["stacks"] in line
                            for line in self.error_lines(r)), r.trace_text()[-2000:])
        self.assertTrue(stat.S_ISREG(os.stat(paths["stacks"]).st_mode))
        self.check_retried_session(r, paths, lock)

    def test_failed_stops_leave_another_writers_lines(self):
        # Another process appends to the stack file all along; five stops to a
        # report path that is a folder fail, then the folder goes and the
        # retry works. Every line of the other writer is there once, in order,
        # and the session's stack lines once each.
        appender_dir = tempfile.mkdtemp(prefix="tressel-appender-")
        self.addCleanup(shutil.rmtree, appender_dir, True)
        stacks = os.path.join(appender_dir, "stacks.txt")
        stop_file = os.path.join(appender_dir, "stop")

        def prepare(tmp, paths):
            os.mkdir(paths["report"])
            paths["stacks"] = stacks

        appender = subprocess.Popen([sys.executable, "-c", APPENDER, stacks, stop_file],
                                    stdout=subprocess.PIPE, text=True)
        try:
            r, paths, results, lock = self.run_stops(
                20, 800, lambda tmp: "rm:" + os.path.join(tmp, "report.json"), prepare=prepare,
                stops=5)
        finally:
            open(stop_file, "w").close()
            written = int(appender.communicate(timeout=60)[0])
        self.assertEqual(re.findall(r"^RESULT stop (-?\d+)$", r.stdout, re.M), ["0"] * 5, r.stdout)
        self.assertEqual((results["rm"], results["retry"]), ("1", "1"), r.stdout)
        with open(stacks, "rb") as fh:
            data = fh.read()
        self.assertNotIn(b"\0", data)
        lines = data.split(b"\n")
        self.assertEqual(lines[-1], b"")
        theirs = [line for line in lines[:-1] if line.startswith(b"appender ")]
        ours = [line for line in lines[:-1] if not line.startswith(b"appender ")]
        self.assertEqual(len(theirs), written)
        missing = written - sum(1 for i, line in enumerate(theirs)
                                if line == b"appender %d" % i)
        self.assertEqual(missing, 0, "%d of %d lines of the other writer lost" % (missing, written))
        doc = self.load(paths["report"])
        self.assertIn(lock, doc["lockmap"])
        hashes = collections.Counter(re.match(rb"^(\d+)=\[", line).group(1).decode()
                                     for line in ours)
        self.assertEqual(set(hashes), set(doc["stacktracemap"]))
        self.assertTrue(all(n == 1 for n in hashes.values()), hashes)

    def test_stack_append_failing_midway_leaves_what_it_wrote(self):
        # A file-size limit stops the stack append 64 bytes in: the stop
        # fails, the 64 bytes stay after the file's old text and a warn line
        # says where; once the file is gone the retry writes the session.
        limit = 1 << 20
        old = b"".join(b"0=[at old.Session.run()]\n" for _ in range((limit - 64) // 26))
        old += b"x" * (limit - 64 - len(old) - 1) + b"\n"

        # The limit is in blocks of 512 bytes; a JVM ignores SIGXFSZ.
        prefix = ["sh", "-c", 'ulimit -f %d && exec "$@"' % (limit // 512), "sh"]
        tmp = tempfile.mkdtemp(prefix="tressel-stops-")
        paths = {"report": os.path.join(tmp, "report.json"),
                 "stacks": os.path.join(tmp, "stacks.txt")}
        with open(paths["stacks"], "wb") as fh:
            fh.write(old)
        # A second name keeps the failed stop's file after the workload
        # removes it for the retry.
        copy = os.path.join(tmp, "stacks.kept")
        os.link(paths["stacks"], copy)
        r = self.run_java("tressel.lock.LockStops",
                          args=[paths["report"], paths["stacks"], 10, 600,
                                "rm:" + paths["stacks"]],
                          options="vxHome={home},logLevel=1", tmp=tmp, prefix=prefix)
        self.assertCleanExit(r)
        results = dict(re.findall(r"^RESULT (\w+) (-?\d+)$", r.stdout, re.M))
        lock = re.search(r"^LOCK (\S+)$", r.stdout, re.M).group(1)
        self.assertEqual((results["stop"], results["rm"], results["retry"]), ("0", "1", "1"),
                         r.stdout)
        with open(copy, "rb") as fh:
            data = fh.read()
        self.assertEqual(len(data), limit)
        self.assertEqual(data[:len(old)], old)
        self.assertRegex(data[len(old):].decode(), r"^\d+=\[at ")
        warns = [rec[9] for rec in r.trace_records() if rec[8] == "warn"]
        self.assertIn("The failed append left 64 bytes in %s at offset %d; the next append "
                      "starts on a line of its own" % (paths["stacks"], len(old)), warns,
                      r.trace_text()[-2000:])
        self.check_retried_session(r, paths, lock)

    def test_report_link_planted_in_a_shared_sticky_folder_is_not_followed(self):
        if os.geteuid() != 0:
            self.skipTest("planting a link as another user needs root")
        victim_text = "root only\n"

        def prepare(tmp, paths):
            os.chmod(tmp, 0o755)
            secret = os.path.join(tmp, "secret")
            shared = os.path.join(tmp, "shared")
            os.mkdir(secret, 0o700)
            with open(os.path.join(secret, "victim.conf"), "w") as fh:
                fh.write(victim_text)
            os.chmod(os.path.join(secret, "victim.conf"), 0o600)
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            paths["report"] = os.path.join(shared, "report.json")
            os.symlink(os.path.join(secret, "victim.conf"), paths["report"])
            os.lchown(paths["report"], NOBODY, NOBODY)

        r, paths, results, lock = self.run_stops(
            10, 600, lambda tmp: "rm:" + os.path.join(tmp, "shared", "report.json"),
            prepare=prepare)
        self.assertEqual((results["stop"], results["rm"], results["retry"]), ("0", "1", "1"),
                         r.stdout)
        with open(os.path.join(r.tmp, "secret", "victim.conf")) as fh:
            self.assertEqual(fh.read(), victim_text)
        self.assertEqual(os.listdir(os.path.join(r.tmp, "secret")), ["victim.conf"])
        self.assertTrue(any(paths["report"] in line and "Permission denied" in line
                            for line in self.error_lines(r)), r.trace_text()[-2000:])
        # The retry, once the link is gone, wrote a report of its own there.
        self.assertFalse(os.path.islink(paths["report"]))
        self.check_retried_session(r, paths, lock)


    def test_folder_link_planted_in_a_shared_sticky_folder_is_not_followed(self):
        # shared/out is another user's link to root's private folder: neither
        # the report nor the stack file behind it may be written there.
        if os.geteuid() != 0:
            self.skipTest("planting a link as another user needs root")

        def prepare(tmp, paths):
            os.chmod(tmp, 0o755)
            victim = os.path.join(tmp, "victim")
            shared = os.path.join(tmp, "shared")
            os.mkdir(victim, 0o700)
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            out = os.path.join(shared, "out")
            os.symlink(victim, out)
            os.lchown(out, NOBODY, NOBODY)
            paths["report"] = os.path.join(out, "report.json")
            paths["stacks"] = os.path.join(out, "stacks.txt")

        r, paths, results, lock = self.run_stops(10, 600, None, prepare=prepare)
        self.assertEqual(results["stop"], "0", r.stdout)
        self.assertEqual(os.listdir(os.path.join(r.tmp, "victim")), [])
        self.assertTrue(any(paths["report"] in line and "Permission denied" in line
                            for line in self.error_lines(r)), r.trace_text()[-2000:])


if __name__ == "__main__":
    jvmharness.main()
