"""Exception values within the stop-time budget. Every value read is a VM
operation at a global safepoint; with threads throwing as fast as they can
and every capture switch on, the JVM's own safepoint log must show no second
in which those operations stopped the application for more than the budget
(50 ms, 5% of the second) before the last read that the budget let start,
while records keep coming, some with values.
Values go as deep as the event's reads allow: a frame 12 deep has its values
when the frames above it took fewer reads than the event may make."""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402
import exceptionworkload as ew  # noqa: E402

decode = ew.exception_record.decode

BUDGET_NS = 50 * 1000 * 1000
WINDOW_NS = 1000 * 1000 * 1000
# The VM operation of JVMTI GetLocalInt/Long/Float/Double/Object, as the
# safepoint log of JDK 17 and of JDK 25 names it.
VALUE_READ_OPERATIONS = ("GetOrSetLocal",)

_SAFEPOINT = re.compile(r'^\[(\d+)ns\].*Safepoint "([^"]+)".*Total: (\d+) ns')


def safepoints(path):
    """(end in ns of uptime, operation, total stop in ns) of each safepoint."""
    out = []
    with open(path) as f:
        for line in f:
            m = _SAFEPOINT.match(line)
            if m:
                out.append((int(m.group(1)), m.group(2), int(m.group(3))))
    return out


def worst_window(stops):
    """The largest sum of stop times ending within any one-second span, less
    the last of them: reads take turns and each starts only when the budget
    has room, so the budget can be passed only by the read let start last,
    when it takes longer than the room it found (a VM thread kept off the CPU
    by other work on the machine can hold one safepoint for tens of ms)."""
    worst, total, first = 0, 0, 0
    for end, _, ns in stops:
        total += ns
        while stops[first][0] <= end - WINDOW_NS:
            total -= stops[first][2]
            first += 1
        worst = max(worst, total - ns)
    return worst


class StopTimeBudget(jvmharness.JvmTestCase):
    def test_value_reads_stay_within_the_budget_under_load(self):
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        log = os.path.join(tmp, "safepoint.log")
        # Five seconds of load, and on past them until a record with values
        # came in: on a busy machine the budget may leave out every value
        # for a while. The timeout only guards a hang.
        r, out = ew.run(self, ["load", 8, 5000], timeout=300, tmp=tmp,
                        flags=("-Xlog:safepoint=info:file=%s:uptimenanos" % log,))
        stops = safepoints(log)
        reads = [s for s in stops if s[1] in VALUE_READ_OPERATIONS]
        self.assertTrue(reads, "no value read in the safepoint log: %s" %
                        sorted({s[1] for s in stops}))
        worst = worst_window(reads)
        self.assertLessEqual(worst, BUDGET_NS, "value reads stopped the VM for %.1f ms in one "
                             "second before its last read (%d reads in all)" %
                             (worst / 1e6, len(reads)))

        # Records keep coming, most without values, some with them.
        thrown = int(out.results["load-thrown"])
        records = int(out.results["load-records"])
        with_values = int(out.results["load-with-values"])
        self.assertGreater(records, 0)
        self.assertLessEqual(records, thrown)
        self.assertGreater(with_values, 0)
        fall = "tressel.exceptions.ExceptionWorkload$Deep.fall(ExceptionWorkload.java:"
        sample = decode(ew.unescape(out.results["load-sample"]))
        self.assertTrue(all(f.head.startswith(fall) for f in sample[:14]))
        self.assertEqual([(i.name, i.value) for i in sample[0].args], [("n", "0"), ("text", "t")])
        # A record without values still has every frame, with its name and line.
        if "load-bare" in out.results:
            bare = decode(ew.unescape(out.results["load-bare"]))
            self.assertEqual([f.head for f in bare[:15]], [f.head for f in sample[:15]])
            self.assertEqual([f.head for f in bare if f.args or f.locals], [])
        # Spent budget is said in the trace log, at most once a second of
        # the load (and of the quiet throw before it).
        warned = [cols for cols in r.trace_records()
                  if cols[8] == "warn" and cols[9].startswith(ew.BUDGET_SPENT)]
        if with_values < records:
            self.assertTrue(warned)
        seconds = -(-int(out.results["load-ms"]) // 1000)
        self.assertLessEqual(len(warned), seconds + 2)

    def test_a_frame_twelve_deep_gets_its_values(self):
        # The quiet throw before the load: 14 frames of Deep.fall, each with
        # two arguments and two locals; the twelve above frame 12 take 50
        # reads, well within the event's 100.
        def check(_, out):
            got = [c for c in out.captured if c.thread == "quiet"]
            self.assertEqual(len(got), 1)
            frames = decode(got[0].record)
            for depth in (11, 12, 13):
                f = frames[depth]
                self.assertTrue(f.head.startswith("tressel.exceptions.ExceptionWorkload$Deep.fall("))
                self.assertEqual([(i.name, i.value) for i in f.args],
                                 [("n", str(depth)), ("text", "t")])
                self.assertEqual([(i.name, i.value) for i in f.locals],
                                 [("half", "%.6f" % (depth / 2.0)), ("mine", "t%d" % depth)])

        ew.run_with_values(self, ["load", 1, 0], check, ["quiet"])


if __name__ == "__main__":
    jvmharness.main()
