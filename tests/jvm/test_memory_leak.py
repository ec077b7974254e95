"""Memory sessions in a real JVM: a workload keeps tagged objects of known
classes alive across forced collections and lets others die; the reports and
the class lists the stop native returns are checked against the workload and
against the JVM's own collector beans and class histogram."""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

LEAKY = "tressel.memleak.Leaky"
SMALLER = "tressel.memleak.Smaller"
LEAKY_ARRAY = "Ltressel.memleak.Leaky"

# Objects of the serial collector's young generation never fill it here, so
# the only collections are the forced ones.
FLAGS = ["-XX:+UseSerialGC", "-Xms256m", "-Xmx256m", "-Xmn96m"]


def report_text(session_id, classes):
    """The exact report text for (name, [(cycle, count, size)]) in report order."""
    lines = ["", "{", '    "sessionname": "memoryLeak",', '    "sessionid": %d,' % session_id,
             '    "topNMemoryleakClass": ']
    if not classes:
        lines.append("    {}")
    else:
        lines.append("    {")
        for i, (name, cycles) in enumerate(classes):
            lines += ['        "%s": ' % name, "        {", '            "gcsurvived": ',
                      "            ["]
            for j, (cycle, count, size) in enumerate(cycles):
                lines += ["                ", "                {",
                          '                    "GCCounter": %d,' % cycle,
                          '                    "count": %d,' % count,
                          '                    "size": "%d"' % size,
                          "                }" + ("," if j + 1 < len(cycles) else "")]
            lines += ["            ],",
                      '            "totalCount": %d,' % sum(c[1] for c in cycles),
                      '            "totalSize": "%d"' % sum(c[2] for c in cycles),
                      "        }" + ("," if i + 1 < len(classes) else "")]
        lines.append("    }")
    lines.append("}")
    return "\n".join(lines)


def enabling(session_id, top_n):
    return ("*************Enabling Memory Leak Profiler features:Memory Leak Enable:1|Duration :60"
            "|Session ID :%d|SessionName :session-%d|Number of top N Class :%d"
            % (session_id, session_id, top_n))


STATUS = "*jvmti status: 0"
# The memory profiler's own trace lines over the scenario, in order, as
# (threshold, function, severity, message). The events' status line comes
# from every switch of the collection event, the heap walk's from every scan.
SWITCH = (2, "setProfilerEventMode", "Trace", STATUS)
WALK = (2, "scanJavaHeap", "Trace", STATUS)


def start_lines(session_id, top_n):
    return [SWITCH, (2, "setProfileData", "Trace", enabling(session_id, top_n))]


def gc_line(count):
    return (3, "gc_finish", "Trace",
            "*GC Finish CallBack is Called, :GC_Counter/GC_Cycle Value is: %d" % count)


PROFILER_LINES = (
    start_lines(11, 3) + [gc_line(n) for n in (1, 2, 3, 4)] + [SWITCH, WALK]
    + start_lines(12, 1) + [gc_line(5), gc_line(6), SWITCH, WALK]
    + start_lines(42, 0) + [SWITCH, WALK,
                            (0, "dumpJsonObjectFromMapDS", "warn",
                             "Agent was not able to find any tagged data  for memory to report "
                             "genuinely as no problem occurred")]
    + start_lines(14, 5) + [SWITCH, WALK, (0, "writeReportFile", "Error", None)]
    + [SWITCH, (0, "scanJavaHeap", "Error", "No memory profiling session to stop")]
    + start_lines(16, 5)
    + start_lines(17, -1) + [SWITCH, WALK]
)


class MemoryLeak(jvmharness.JvmTestCase):
    def start_run(self, level=4):
        run = self.run_java("tressel.memleak.MemoryLeakScenario", args=["."], jvm_flags=FLAGS,
                            options="vxHome={home},logLevel=%d" % level)
        self.assertCleanExit(run)
        self.r = run
        self.sizes, self.tags, self.stops = {}, {}, {}
        for line in run.stdout.splitlines():
            f = line.split(" ")
            if f[0] == "SIZE":
                self.sizes[f[1]] = int(f[2])
            elif f[0] == "TAG":
                self.tags[(f[1], f[2])] = int(f[3])
            elif f[0] == "STOP":
                self.stops[f[1]] = None if f[2] == "NULL" else f[2][1:-1]

    def report(self, name):
        with open(self.r.path(name), "rb") as fh:
            return fh.read().decode("utf-8")

    def classes(self, name):
        return json.loads(self.report(name))["topNMemoryleakClass"]

    def test_memory_sessions(self):
        self.start_run()
        tag = self.tags
        c1, c2, c3 = tag[("1", "1")], tag[("1", "2")], tag[("1", "3")]
        current = tag[("1", "current")]
        # The collector beans saw exactly one collection per forced one, so the
        # tags the profiler gave are the JVM's own collection counts.
        self.assertEqual([c1, c2, c3, current], [1, 2, 3, 4])
        leaky, smaller, array = (self.sizes[LEAKY], self.sizes[SMALLER],
                                 self.sizes["[Ltressel.memleak.Leaky;"])

        with self.subTest("first session: the leak comes first, exact text"):
            expected = report_text(11, [
                (LEAKY, [(c1, 300, 300 * leaky), (c2, 200, 200 * leaky), (c3, 100, 100 * leaky)]),
                (SMALLER, [(c1, 20, 20 * smaller), (c3, 30, 30 * smaller)]),
                (LEAKY_ARRAY, [(c2, 1, array)]),
            ])
            self.assertEqual(self.report("report1.json"), expected)
            self.assertEqual(self.stops["1"], ",".join([LEAKY, SMALLER, LEAKY_ARRAY]))

        with self.subTest("member types"):
            doc = json.loads(self.report("report1.json"))
            self.assertEqual(list(doc), ["sessionname", "sessionid", "topNMemoryleakClass"])
            self.assertEqual(doc["sessionname"], "memoryLeak")
            for member in doc["topNMemoryleakClass"].values():
                self.assertEqual(list(member), ["gcsurvived", "totalCount", "totalSize"])
                self.assertIsInstance(member["totalCount"], int)
                self.assertIsInstance(member["totalSize"], str)
                for entry in member["gcsurvived"]:
                    self.assertEqual(list(entry), ["GCCounter", "count", "size"])
                    self.assertIsInstance(entry["GCCounter"], int)
                    self.assertIsInstance(entry["count"], int)
                    self.assertIsInstance(entry["size"], str)

        with self.subTest("second session continues the numbering"):
            self.assertEqual([tag[("2", "1")], tag[("2", "end")]], [current + 1, current + 2])
            got = self.classes("report2.json")
            self.assertEqual(list(got), [LEAKY])
            self.assertEqual([(e["GCCounter"], e["count"]) for e in got[LEAKY]["gcsurvived"]],
                             [(c1, 300), (c2, 200), (c3, 100), (current, 50)])
            self.assertEqual(self.stops["2"], LEAKY)

        with self.subTest("N of 0: empty report and empty list"):
            self.assertEqual(self.report("report3.json"), report_text(42, []))
            self.assertEqual(self.stops["3"], "")

        with self.subTest("no report written: the class list still comes back; no session: null"):
            # The report folder is missing: the report fails, the session's
            # classes are still returned (the black list of session 7 drops
            # only the smaller class).
            self.assertIsNotNone(self.stops["4"])
            self.assertEqual(sorted(self.stops["4"].split(",")),
                             sorted(list(self.classes("report7.json")) + [SMALLER]))
            self.assertIsNone(self.stops["5"])  # no session to stop
            self.assertIsNone(self.stops["6"])  # no path
            self.assertEqual(sorted(n for n in os.listdir(self.r.tmp) if n != "home"),
                             ["report1.json", "report2.json", "report3.json", "report7.json"])
            errors = [rec[9] for rec in self.r.trace_records() if rec[8] == "Error"]
            self.assertTrue(any(m.startswith("Could not write the memory report to ./missing/"
                                             "report4.json") for m in errors), errors)
            self.assertIn("No memory profiling session to stop", errors)

        with self.subTest("after failed stops nothing is counted twice; lists and names"):
            got = self.classes("report7.json")
            self.assertEqual(self.stops["7"], ",".join(got))
            self.assertEqual([(e["GCCounter"], e["count"]) for e in got[LEAKY]["gcsurvived"]],
                             [(c1, 300), (c2, 200), (c3, 100), (current, 50)])
            self.assertNotIn(SMALLER, got)  # black-listed
            lambdas = [n for n in got if n.startswith("tressel.memleak.MemoryLeakScenario$$Lambda")]
            self.assertEqual(len(lambdas), 1, list(got))
            # Dropped objects, the default package and arrays of a primitive
            # type are never reported.
            self.assertEqual(sorted(got), sorted([LEAKY, LEAKY_ARRAY] + lambdas))

        with self.subTest("the profiler's trace lines"):
            self.assertEqual(self.profiler_lines(), self.expected_lines(4))

    def test_same_named_classes_of_two_loaders_are_counted_together(self):
        # 300 survivors of the application's Leaky and 200 of a second Leaky
        # defined by another loader: one class in the report, with all 500.
        run = self.run_java("tressel.memleak.TwoLoaders", args=["report.json"], jvm_flags=FLAGS,
                            options="vxHome={home},logLevel=1")
        self.assertCleanExit(run)
        facts = dict(line.split(" ", 1) for line in run.stdout.splitlines() if " " in line)
        self.assertIn("DONE", run.stdout.split(), run.stdout)
        self.assertEqual(facts["DISTINCT"], "true")
        self.assertEqual(facts["STOP"], LEAKY)
        with open(run.path("report.json"), "rb") as fh:
            got = json.loads(fh.read().decode("utf-8"))["topNMemoryleakClass"]
        self.assertEqual(list(got), [LEAKY])
        self.assertEqual(got[LEAKY]["totalCount"], 500)
        self.assertEqual(sum(e["count"] for e in got[LEAKY]["gcsurvived"]), 500)

    def profiler_lines(self):
        """(function, severity, message) of the memory profiler's trace records."""
        return [(r[7], r[8], r[9]) for r in self.r.trace_records() if r[5] == "memoryprofiler.cpp"]

    def expected_lines(self, level):
        got = self.profiler_lines()
        out = []
        for threshold, function, severity, message in PROFILER_LINES:
            if level > threshold:
                if message is None:  # the failure's text is the system's
                    message = next((m for f, s, m in got if (f, s) == (function, severity)), "")
                out.append((function, severity, message))
        return out

    def test_trace_levels(self):
        # Each line appears exactly from the level above its threshold on.
        for level in (2, 3):
            with self.subTest(logLevel=level):
                self.start_run(level)
                self.assertEqual(self.profiler_lines(), self.expected_lines(level))


if __name__ == "__main__":
    jvmharness.main()
