"""The bundled demo workload end to end: one JVM drives every profiler and the
metrics query through the control natives, and every report comes out whole."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402
import exceptionworkload as ew  # noqa: E402

DEMO_CLASSES = os.environ.get("TRESSEL_DEMO_CLASSES", "")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo"))
import exception_record  # noqa: E402
import report_summary  # noqa: E402


class Demo(jvmharness.JvmTestCase):
    def test_workload_produces_every_report(self):
        self.assertTrue(os.path.isdir(DEMO_CLASSES), "demo classes not built: " + DEMO_CLASSES)

        def attempt():
            r = self.run_java("tressel.demo.Workload", args=["out"], jvm_flags=["-XX:+UseSerialGC"],
                              classpath=DEMO_CLASSES, options="vxHome={home},logLevel=4")
            self.assertCleanExit(r)
            return (r,)

        def check(r):
            out = r.path("out")
            hot = re.search(r"Lock hot spot: (\S+)", r.stdout).group(1)

            with open(os.path.join(out, "lock-report.json"), encoding="utf-8") as fh:
                lock = json.load(fh)
            self.assertEqual(lock["sessionname"], "demo-locks")
            self.assertEqual(next(iter(lock["lockmap"])), hot)
            self.assertTrue(any(n.startswith("order-worker-") for n in lock["blockingThreads"]))
            with open(os.path.join(out, "lock-stacks.txt"), encoding="utf-8") as fh:
                self.assertIn("tressel.demo.Workload", fh.read())

            with open(os.path.join(out, "memory-report.json"), encoding="utf-8") as fh:
                memory = json.load(fh)
            self.assertEqual(next(iter(memory["topNMemoryleakClass"])), "tressel.demo.Workload$CachedOrder")
            self.assertIn("Classes kept alive across collections: tressel.demo.Workload$CachedOrder",
                          r.stdout)
            # Summarised as scripts/demo.sh prints it: each class with its
            # survivors, then one line per tagging cycle, every number whole.
            cached = memory["topNMemoryleakClass"]["tressel.demo.Workload$CachedOrder"]
            # Every cached order is tagged (a collection comes before each
            # batch) and kept alive.
            self.assertEqual(cached["totalCount"], 8000)
            summary = report_summary.memory_lines(memory, "memory-report.json")
            self.assertEqual(summary[:2], [
                "Classes kept alive across collections (memory-report.json):",
                "  %-50s %d objects, %s bytes" % ("tressel.demo.Workload$CachedOrder",
                                                  cached["totalCount"], cached["totalSize"])])
            self.assertEqual(summary[2:2 + len(cached["gcsurvived"])], [
                "      tagged in cycle %d: %d objects, %s bytes" % (c["GCCounter"], c["count"], c["size"])
                for c in cached["gcsurvived"]])
            self.assertGreaterEqual(len(cached["gcsurvived"]), 2)
            self.assertEqual(report_summary.lock_lines(lock, "lock-report.json")[1].split()[0], hot)

            self.assertIn("Exception records captured: 2\n", r.stdout)
            # The first record, decoded as scripts/demo.sh prints it: the failed
            # parse of "twelve", thrown in Integer.parseInt, with the workload's
            # frame beneath and its argument, local and thread local.
            record_file = os.path.join(out, "exception-record.txt")
            self.assertIn("First exception record: %s\n" % record_file, r.stdout)
            with open(record_file, encoding="utf-8") as fh:
                frames = exception_record.decode(fh.read())
            self.assertEqual(len(frames), 5)
            self.assertRegex(frames[0].head, r"^java\.lang\.Integer\.parseInt\(Integer\.java:\d+\)$")
            parse = [f for f in frames if f.head.startswith("tressel.demo.Workload.parseQuantity(")]
            self.assertEqual(len(parse), 1)
            self.assertEqual([(a.name, a.code, a.value) for a in parse[0].args],
                             [("text", "7", "twelve"), ("scale", "4", "3")])
            self.assertEqual([(a.name, a.value) for a in parse[0].locals], [("local", "6")])
            text = exception_record.render(frames).split("\n")
            self.assertRegex(text[0], r"^#0 java\.lang\.Integer\.parseInt\(")
            at = text.index("#%d %s" % (frames.index(parse[0]), parse[0].head))
            self.assertEqual(text[at + 1:at + 6], ["    arguments:", '        text (String) = "twelve"',
                                                   "        scale (int) = 3", "    locals:",
                                                   "        local (int) = 6"])
            self.assertRegex(r.stdout, r"\(count:rtt:bandwidth\): 3:\d+:\d+\n")
            self.assertEqual(len(r.trace_files()), 1)


        # The exception record's values are checked in a run whose values the
        # stop-time budget left in.
        ew.until_values(attempt, check, ["main"])

if __name__ == "__main__":
    jvmharness.main()
