"""The examples of the user's guide as they stand on its pages: every ```java
block of README.md and docs/*.md is compiled with this JDK's javac -g (the
control class of the pages stands in for the tests' own), each example runs
under the agent in a JVM of its own, and what the pages say comes out is
checked."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402
import exceptionworkload as ew  # noqa: E402

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
PAGES = [os.path.join(TOP, "README.md")] + sorted(glob.glob(os.path.join(TOP, "docs", "*.md")))
JAVA_BLOCK = re.compile(r"^```java\n(.*?)^```", re.S | re.M)


def page_blocks():
    """(page, fully qualified class name, source) of every java block of the pages."""
    found = []
    for page in PAGES:
        with open(page, encoding="utf-8") as f:
            text = f.read()
        for code in JAVA_BLOCK.findall(text):
            package = re.search(r"^package ([\w.]+);", code, re.M).group(1)
            name = re.search(r"^public final class (\w+)", code, re.M).group(1)
            found.append((os.path.relpath(page, TOP), package + "." + name, code))
    return found


def java_blocks():
    """{fully qualified class name: source} of every java block of the pages."""
    return {name: code for _, name, code in page_blocks()}


class DocsExamples(jvmharness.JvmTestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = tempfile.mkdtemp(prefix="tressel-docs-")
        cls.addClassCleanup(shutil.rmtree, cls.build, True)
        cls.classes = os.path.join(cls.build, "classes")
        sources = []
        for name, code in java_blocks().items():
            path = os.path.join(cls.build, "src", *name.split(".")) + ".java"
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(code)
            sources.append(path)
        cls.example_names = sorted(java_blocks())
        javac = os.path.join(os.path.dirname(jvmharness.JAVA), "javac")
        done = subprocess.run([javac, "-g", "-Xlint:all", "-Werror", "-d", cls.classes] + sources,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError("the examples of docs/ do not compile:\n" + done.stdout + done.stderr)

    def run_example(self, main_class, *args):
        r = self.run_java(main_class, args=args, classpath=self.classes,
                          options="vxHome={home}")
        self.assertCleanExit(r)
        return r

    def capture_attempt(self, main_class, options=""):
        """A run of an exception-capture example with the debug options the
        value reads need, for ew.until_values."""
        def attempt():
            r = self.run_java(main_class, classpath=self.classes,
                              options=ew.with_debug("vxHome={home}" + options))
            self.assertCleanExit(r)
            return (r,)
        return attempt

    def report(self, path):
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_the_pages_hold_every_example(self):
        self.assertEqual(self.example_names, [
            "com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling",
            "example.CaptureDepthExample", "example.ConnectionMetricsExample",
            "example.ExceptionCaptureExample", "example.FirstConnectionMetrics",
            "example.FirstExceptionCapture", "example.FirstLockSession",
            "example.FirstMemorySession", "example.LockSessionExample",
            "example.MemoryTaggingExample", "example.RateWindowExample"])

    def test_a_class_given_on_two_pages_is_the_same_on_both(self):
        # The README and docs/natives.md both give the control class; only one
        # text is compiled, so the other must not differ from it.
        pages = {}
        for page, name, code in page_blocks():
            pages.setdefault(name, []).append((page, code))
        self.assertEqual([p for p, _ in pages["com.quorvane.vxutils.vevivezidiv.VXVeviveZidivProfiling"]],
                         ["README.md", os.path.join("docs", "natives.md")])
        for name, given in pages.items():
            with self.subTest(name=name):
                self.assertEqual({code for _, code in given}, {given[0][1]},
                                 "%s differs between %s" % (name, ", ".join(p for p, _ in given)))

    def test_lock_session_with_both_stages(self):
        tmp = tempfile.mkdtemp(prefix="tressel-docs-lock-")
        self.addCleanup(shutil.rmtree, tmp, True)
        report, stacks = os.path.join(tmp, "lock.json"), os.path.join(tmp, "stacks.txt")
        r = self.run_example("example.LockSessionExample", report, stacks)
        self.assertIn("lock session started 1, report written 1", r.stdout)
        lock = re.search(r"^contended lock (\S+)$", r.stdout, re.M).group(1)
        self.assertRegex(lock, r"^java\.lang\.Object@-?\d+$")
        doc = self.report(report)
        self.assertEqual((doc["sessionname"], doc["sessionid"]), ("checkout", 7))
        self.assertEqual(list(doc["lockmap"]), [lock])
        bean = doc["lockmap"][lock]
        self.assertEqual(bean["id"], lock)
        # Three threads blocked on entry in the detail stage, each for over a
        # second while the lock was held; they may block again among themselves.
        self.assertGreaterEqual(bean["count"], 3)
        self.assertEqual(len(bean["graph"]), 2)
        self.assertEqual(sum(bean["graph"]), bean["count"])
        self.assertGreaterEqual(bean["totalBlockTime"], 3)
        self.assertEqual(bean["totalWaitTime"], 0)
        self.assertEqual(sorted(bean["threadbean"]), ["cache-worker-0", "cache-worker-1", "cache-worker-2"])
        with open(stacks, encoding="utf-8") as f:
            stack_lines = dict(line.rstrip("\n").split("=", 1) for line in f)
        for name, thread in bean["threadbean"].items():
            self.assertEqual(thread["name"], name)
            self.assertGreaterEqual(thread["count"], 1)
            self.assertGreaterEqual(thread["totalBlockTime"], 1)
            for key, st in thread["stacktracebean"].items():
                self.assertEqual(st["hashcode"], key)
                self.assertGreaterEqual(st["count"], 1)
                self.assertIn(key, doc["stacktracemap"])
                self.assertTrue(stack_lines[key].startswith(
                    "[at example.LockSessionExample.lambda$contend$0(),"), stack_lines[key])
        self.assertEqual(set(doc["stacktracemap"].values()), {""})
        self.assertEqual(set(doc["stacktracemap"]), set(stack_lines))
        # main held the lock each time a worker blocked on it, and never took
        # it over from a queue. The owner searches are a sample: a search the
        # stop-time budget has no room for is left out, so main is named at
        # one to three of the three enters, never more.
        main = doc["blockingThreads"]["main"]
        self.assertEqual((main["name"], main["blockingCount"]), ("main", 0))
        self.assertIn(main["blockCount"], (1, 2, 3))

    def test_a_stage_alone_gives_an_empty_report(self):
        for stage, trace_line in (("summary", False), ("detail", True)):
            with self.subTest(stage=stage):
                tmp = tempfile.mkdtemp(prefix="tressel-docs-stage-")
                self.addCleanup(shutil.rmtree, tmp, True)
                report = os.path.join(tmp, "lock.json")
                r = self.run_example("example.LockSessionExample", report,
                                     os.path.join(tmp, "stacks.txt"), stage)
                self.assertIn("report written 1", r.stdout)
                doc = self.report(report)
                self.assertEqual((doc["lockmap"], doc["blockingThreads"]), ({}, {}))
                self.assertEqual("No lock object found" in r.trace_text(), trace_line)
                # The detail stage records the stacks that block, with or
                # without locks to tie them to.
                self.assertEqual(doc["stacktracemap"] == {}, stage == "summary")

    def test_a_refused_stack_file_keeps_back_a_good_report(self):
        tmp = tempfile.mkdtemp(prefix="tressel-docs-refused-")
        self.addCleanup(shutil.rmtree, tmp, True)
        report = os.path.join(tmp, "lock.json")
        r = self.run_example("example.LockSessionExample", report, "/dev/null")
        self.assertIn("report written 0", r.stdout)
        self.assertFalse(os.path.exists(report))
        self.assertIn("Unable to write the stack file /dev/null", r.trace_text())

    def test_memory_session_reports_the_tagged_survivors(self):
        tmp = tempfile.mkdtemp(prefix="tressel-docs-memory-")
        self.addCleanup(shutil.rmtree, tmp, True)
        report = os.path.join(tmp, "memory.json")
        r = self.run_example("example.MemoryTaggingExample", report)
        cls = "example.MemoryTaggingExample$CacheEntry"
        self.assertIn("memory session started 1, classes kept alive: %s (cache holds 1000)" % cls,
                      r.stdout)
        doc = self.report(report)
        self.assertEqual((doc["sessionname"], doc["sessionid"]), ("memoryLeak", 42))
        self.assertEqual(list(doc["topNMemoryleakClass"]), [cls])
        entry = doc["topNMemoryleakClass"][cls]
        self.assertEqual(entry["totalCount"], 1000)
        cycles = entry["gcsurvived"]
        # Normally one cycle; a collection of the VM's own during the tagging
        # loop splits the entries over two.
        self.assertGreaterEqual(cycles[0]["GCCounter"], 1)
        self.assertEqual([c["GCCounter"] for c in cycles], sorted(c["GCCounter"] for c in cycles))
        self.assertEqual(sum(c["count"] for c in cycles), 1000)
        self.assertEqual(sum(int(c["size"]) for c in cycles), int(entry["totalSize"]))
        # Shallow sizes: every entry has the same size, whatever its string holds.
        self.assertEqual(int(entry["totalSize"]) % 1000, 0)
        self.assertLessEqual(int(entry["totalSize"]) // 1000, 32)

    def test_exception_capture_hands_over_the_record(self):
        attempt = self.capture_attempt("example.ExceptionCaptureExample")

        def check(r):
            self.assertIn("capture switched on 1, records 1", r.stdout)
            frames = r.stdout.splitlines()[2:]
            self.assertEqual(len(frames), 2, r.stdout)
            head = "example.ExceptionCaptureExample.parseQuantity(ExceptionCaptureExample.java:16)%40%41"
            # The fields of this: the static ThreadLocal opened into its fields
            # (which differ between JDKs), then limit.
            self.assertRegex(frames[0], "^" + re.escape(head + "!%23REQUEST_ID%3A10%3A") + ".*"
                             + re.escape("!%23%2Climit%3A4%3A100%42text%3A7%3A40%2Cscale%3A4%3A3"
                                         "%43quantity%3A4%3A120%44")
                             + r"!%23ThreadLocals\d+%3A10%3A!%23(%2C!%23ThreadLocals\d+%3A10%3A!%23)*$")
            self.assertEqual(frames[1], "example.ExceptionCaptureExample.main(ExceptionCaptureExample.java:28)"
                             "%40%41%42!%23args%3A10%3A!%23%43on%3A4%3A1%44")

        # Values the stop-time budget left out (a machine busy with other
        # work) make the example run again.
        ew.until_values(attempt, check, ["main"])

    def test_how_far_objects_are_opened(self):
        # The table of sessions.md: agent options, then the contents of the
        # blocks of buyer and receiver.
        own = "id%3A7%3Ac7%2C"
        two = own + "street%3A7%3ADock%2C"
        cases = [
            ("", two, own),
            (",captureObjDepth=0", own, own),
            (",captureObjDepth=2", two + "name%3A7%3AOslo%2C", own),
            (",captureSTDepth=4", two, two),
            (",captureObjType=2", own, own),
            (",captureObjDepth=0,features=exceptionprofiling", own, own),
            (",features=exceptionprofiling,captureObjDepth=0", two, own),
        ]
        head = "example.CaptureDepthExample.ship(CaptureDepthExample.java:21)%40%41%42"
        for options, buyer, receiver in cases:
            with self.subTest(options=options):
                attempt = self.capture_attempt("example.CaptureDepthExample", options)

                def check(r):
                    self.assertEqual(
                        r.stdout.splitlines()[-1],
                        head + "!%23buyer%3A10%3A" + buyer + "!%23%2Cquantity%3A4%3A2%2C"
                        "store%3A7%3Aeast%2C!%23receiver%3A10%3A" + receiver + "!%23%43%44")

                ew.until_values(attempt, check, ["main"])

    def test_rate_counts_carry_over_from_earlier_calls(self):
        r = self.run_example("example.RateWindowExample")
        self.assertIn("records: first 2, again 0, other 1, unlimited 3, then limited 0",
                      r.stdout.splitlines())

    def test_connection_metrics(self):
        r = self.run_example("example.ConnectionMetricsExample")
        self.assertRegex(r.stdout, re.compile(r"^count:rtt:bandwidth 2:\d+:\d+$", re.M))

    # The README's examples, one per session.

    def test_readme_lock_session(self):
        tmp = tempfile.mkdtemp(prefix="tressel-docs-readme-lock-")
        self.addCleanup(shutil.rmtree, tmp, True)
        report, stacks = os.path.join(tmp, "lock.json"), os.path.join(tmp, "stacks.txt")
        r = self.run_example("example.FirstLockSession", report, stacks)
        self.assertIn("report written 1", r.stdout.splitlines())
        doc = self.report(report)
        self.assertEqual((doc["sessionname"], doc["sessionid"]), ("first", 1))
        self.assertEqual(len(doc["lockmap"]), 1, doc["lockmap"])
        lock, bean = next(iter(doc["lockmap"].items()))
        self.assertRegex(lock, r"^java\.lang\.Object@-?\d+$")
        # The worker of the detail stage, blocked for two seconds from when
        # main saw it blocked: over a second from its contended-enter event
        # however late a loaded machine ran that.
        self.assertEqual(bean["count"], 1)
        self.assertEqual(len(bean["graph"]), 1)
        self.assertEqual(len(bean["threadbean"]), 1)
        self.assertGreaterEqual(bean["totalBlockTime"], 1)
        # main held the lock, found by the session's only owner search (the
        # budget is untouched before it); it took the lock free, so none of
        # its hold is timed.
        main = doc["blockingThreads"]["main"]
        self.assertEqual((main["blockCount"], main["blockingCount"], main["totalBlockingTime"]),
                         (1, 0, 0))
        with open(stacks, encoding="utf-8") as f:
            stack_lines = dict(line.rstrip("\n").split("=", 1) for line in f)
        self.assertEqual(set(doc["stacktracemap"]), set(stack_lines))
        self.assertTrue(any(line.startswith("[at example.FirstLockSession.lambda$contend$0(),")
                            for line in stack_lines.values()), stack_lines)

    def test_readme_memory_session(self):
        tmp = tempfile.mkdtemp(prefix="tressel-docs-readme-memory-")
        self.addCleanup(shutil.rmtree, tmp, True)
        report = os.path.join(tmp, "memory.json")
        r = self.run_example("example.FirstMemorySession", report)
        cls = "example.FirstMemorySession$Order"
        self.assertIn("kept alive: " + cls, r.stdout.splitlines())
        doc = self.report(report)
        self.assertEqual(list(doc["topNMemoryleakClass"]), [cls])
        self.assertEqual(doc["topNMemoryleakClass"][cls]["totalCount"], 100)

    def test_readme_exception_capture(self):
        with open(PAGES[0], encoding="utf-8") as f:
            shown = re.search(r"^    (example\.FirstExceptionCapture\.half\(.*)$", f.read(), re.M).group(1)

        attempt = self.capture_attempt("example.FirstExceptionCapture")

        def check(r):
            # The record the README shows, as it stands there.
            self.assertEqual(r.stdout.splitlines()[-1], shown)

        ew.until_values(attempt, check, ["main"])

    def test_readme_connection_metrics(self):
        r = self.run_example("example.FirstConnectionMetrics")
        self.assertRegex(r.stdout, re.compile(r"^port \d+: 1:\d+:\d+$", re.M))


if __name__ == "__main__":
    jvmharness.main()
