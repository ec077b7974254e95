"""The agent loads into a real JVM, the workload runs and the VM ends normally."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402


class Smoke(jvmharness.JvmTestCase):
    def test_load_announces_itself_and_workload_runs(self):
        r = self.run_java("tressel.scenarios.Hello")
        self.assertCleanExit(r)
        self.assertTrue(r.stdout.startswith("Starting Java Native Agent \n"), r.stdout)
        self.assertIn("hello from the workload", r.stdout)


if __name__ == "__main__":
    jvmharness.main()
