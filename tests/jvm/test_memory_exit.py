"""System.exit while a memory stop scans: the VM ends while the stop is
reading the names of 20,000 classes made at run time, each with survivors.
Whatever moment the exit falls on, the report is never written short: either
it names every class with every survivor, or there is no report (and when the
stop got as far as failing, the trace log says why: for names, how much it
could not name)."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

MAIN = "tressel.memleak.ExitDuringStop"
CLASSES = 20000
PER_CLASS = 10
FLAGS = ["-XX:+UseSerialGC", "-Xms256m", "-Xmx256m"]
# Exits spread over the measured length of a whole stop (the VM takes a
# while to end after System.exit, so the later ones still land inside).
SPREAD = [k / 8.0 for k in range(9)]
UNNAMED = "Could not read the names of "


class ExitDuringStop(jvmharness.JvmTestCase):
    def stop(self, exit_delay_ms):
        r = self.run_java(MAIN, args=[CLASSES, PER_CLASS, exit_delay_ms, "report.json"],
                          jvm_flags=FLAGS)
        self.assertCleanExit(r)
        report = None
        if os.path.exists(r.path("report.json")):
            with open(r.path("report.json"), encoding="utf-8") as fh:
                report = json.load(fh)
        lines = dict(l.split(" ", 1) for l in r.stdout.splitlines() if l.startswith("STOP"))
        records = [rec for rec in r.trace_records() if rec[5] == "memoryprofiler.cpp"]
        errors = [rec[9] for rec in records if rec[8] == "Error"]
        # What the VM refused because it was ending is said on Trace lines.
        ending = [rec[9] for rec in records
                  if rec[8] == "Trace" and "he VM is ending" in rec[9]]
        return r, report, lines, errors, ending

    def test_report_is_whole_or_absent_whenever_the_vm_ends(self):
        # Without an exit: every class, each with all its survivors.
        _, whole, lines, errors, ending = self.stop(-1)
        self.assertEqual(errors, [])
        self.assertEqual(ending, [])
        self.assertEqual(lines["STOP"], str(CLASSES + 1))
        classes = whole["topNMemoryleakClass"]
        self.assertEqual(len(classes), CLASSES + 1)
        self.assertEqual(next(iter(classes)), "tressel.memleak.Leaky")
        self.assertEqual(classes["tressel.memleak.Gen00001"]["totalCount"], PER_CLASS)
        took = int(lines["STOPMS"])

        outcomes = []
        for delay in [int(took * f) for f in SPREAD]:
            with self.subTest(exit_after_ms=delay):
                r, report, lines, errors, ending = self.stop(delay)
                if report is not None:
                    outcomes.append("whole")
                    self.assertEqual(len(report["topNMemoryleakClass"]), CLASSES + 1,
                                     "a report written short")
                    self.assertEqual(report, whole)
                    self.assertEqual(errors, [])
                    continue
                unnamed = [e for e in errors + ending if e.startswith(UNNAMED)]
                outcomes.append("failed" if unnamed else "absent")
                if lines.get("STOP") == "NULL":
                    # The stop returned its failure before the VM ended: it said
                    # why, on a Trace line where the VM refused for its ending
                    # (no error of the agent's), else on one Error line.
                    self.assertEqual(len(errors) + (1 if ending else 0), 1, (errors, ending))
                    for e in ending:
                        self.assertNotIn("may be ending", e)
                for e in unnamed:
                    counted = int(e[len(UNNAMED):].split(" ")[0])
                    self.assertTrue(0 < counted <= CLASSES + 1, e)
                    self.assertIn("no memory report is written for this session", e)
        print("outcomes by exit delay:", outcomes)


if __name__ == "__main__":
    jvmharness.main()
