"""Lock names of monitors of every kind of class, in a real JVM.

The workload (tressel.lock.ClassNames) keeps monitors of array, nested,
inner, anonymous, local, non-ASCII, hidden (lambda) classes and a Class
object contended through a whole lock session. The agent names a class it
has seen before without asking Java again; every event of every stage must
still carry the name Class.getName() gives: each monitor is reported, in the
detail stage, under exactly that name, and no monitor of the workload under
any other.
"""
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402


class ClassNames(jvmharness.JvmTestCase):
    def test_every_event_names_the_class_as_getName_does(self):
        r = self.run_java("tressel.lock.ClassNames", options="vxHome={home},logLevel=1",
                          args=["report.json", "stacks.txt", 1000, 1500])
        self.assertCleanExit(r)
        out = r.stdout
        self.assertIn("DONE\n", out)
        results = dict(re.findall(r"^RESULT (\w+) (-?\d+)$", out, re.M))
        self.assertEqual(results["stopLock"], "1", out)
        expected = [bytes.fromhex(h).decode("utf-8") for h in re.findall(r"^LOCK ([0-9a-f]+)$",
                                                                         out, re.M)]
        self.assertEqual(len(expected), 10, out)
        kinds = [e.split("@")[0] for e in expected]
        self.assertIn("[Ljava.lang.Object;", kinds)
        self.assertIn("[I", kinds)
        self.assertIn("[[Ljava.lang.String;", kinds)
        self.assertIn("tressel.lock.ClassNames$Nested", kinds)
        self.assertIn("java.lang.Class", kinds)
        self.assertTrue(any("$$Lambda" in k and "/" in k for k in kinds), kinds)

        with open(r.path("report.json"), encoding="utf-8") as fh:
            lockmap = json.load(fh)["lockmap"]
        for name in expected:
            self.assertTrue(name in lockmap, "%r not in %r" % (name, sorted(lockmap)))
            self.assertEqual(lockmap[name]["id"], name)
            self.assertGreater(lockmap[name]["count"], 0, name)
        # No monitor of the workload under another name.
        hashes = {e.rsplit("@", 1)[1]: e for e in expected}
        for name in lockmap:
            h = name.rsplit("@", 1)[1]
            if h in hashes:
                self.assertEqual(name, hashes[h])


if __name__ == "__main__":
    jvmharness.main()
