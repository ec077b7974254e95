"""The bundled demo workload end to end: one JVM drives every profiler and the
metrics query through the control natives, and every report comes out whole."""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

DEMO_CLASSES = os.environ.get("TRESSEL_DEMO_CLASSES", "")


class Demo(jvmharness.JvmTestCase):
    def test_workload_produces_every_report(self):
        self.assertTrue(os.path.isdir(DEMO_CLASSES), "demo classes not built: " + DEMO_CLASSES)
        r = self.run_java("tressel.demo.Workload", args=["out"], jvm_flags=["-XX:+UseSerialGC"],
                          classpath=DEMO_CLASSES)
        self.assertCleanExit(r)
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

        self.assertIn("Exception records captured: 2\n", r.stdout)
        self.assertRegex(r.stdout, r"First exception record: java\.lang\.Integer\.parseInt\(")
        self.assertRegex(r.stdout, r"\(count:rtt:bandwidth\): 3:\d+:\d+\n")
        self.assertEqual(len(r.trace_files()), 1)


if __name__ == "__main__":
    jvmharness.main()
