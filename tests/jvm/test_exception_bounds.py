"""The work of one captured exception is bounded: values are read frame after
frame from the top of the stack up to a number of reads per event, while every
frame of a deep stack still shows its name and line; a StackOverflowError captured with a
huge depth finishes and the thread goes on."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402
import exceptionworkload as ew  # noqa: E402

decode = ew.exception_record.decode

# The run that overflows with a huge depth ends within OVERFLOW_TIMES times
# the run with a depth of one frame, and never has less than OVERFLOW_FLOOR
# seconds (a quiet machine runs either in a few seconds).
OVERFLOW_TIMES = 20
OVERFLOW_FLOOR = 90


def values(frame):
    return len(frame.fields) + len(frame.args) + len(frame.locals) + len(frame.threadlocals)


class CaptureBounds(jvmharness.JvmTestCase):
    def test_deep_stack_gives_every_frame_and_values_as_deep_as_the_reads_go(self):
        # Frame 0 takes six reads (`this` for its field, two arguments, three
        # locals: the exception is in scope at the throw), every frame below
        # four: the reads of the event run out in frame 24, which gets the
        # first two of its values, and the frames below it none.
        full = [6] + [4] * 23 + [2]

        def frames_of(out):
            got = out.by_tag("deep")
            self.assertEqual(len(got), 1)
            frames = decode(got[0].record)
            self.assertGreater(len(out.stack), 4000)
            # The record has the frame's line of the throw, the stack trace
            # the line where the exception was made.
            self.assertEqual([f.head for f in frames[1:]], out.stack[1:])
            down = "tressel.exceptions.ExceptionWorkload$Deep.down("
            self.assertTrue(all(f.head.startswith(down) for f in frames[:4001]))
            self.assertEqual([f.head for f in frames[25:] if values(f)], [])
            return frames

        def cut(_, out):
            # The stop-time budget cut the reads short: what was read is
            # still the top of the stack, frame after frame.
            counts = [values(f) for f in frames_of(out)]
            self.assertLessEqual(sum(counts), ew.VALUE_READS)
            upto = next((i for i, (c, f) in enumerate(zip(counts, full)) if c < f), len(full))
            self.assertEqual(counts[:upto], full[:upto])
            self.assertEqual(sum(counts[upto + 1:]), 0)

        def check(_, out):
            frames = frames_of(out)
            counts = [values(f) for f in frames]
            self.assertEqual(sum(counts), ew.VALUE_READS)
            self.assertEqual(counts[:25], full)
            self.assertEqual([(i.name, i.value) for i in frames[0].fields], [("field", "11")])
            self.assertEqual([(i.name, i.code, i.value) for i in frames[0].args],
                             [("n", "4", "0"), ("text", "7", "t")])
            for depth, f in enumerate(frames[1:24], start=1):
                self.assertEqual([(i.name, i.value) for i in f.args],
                                 [("n", str(depth)), ("text", "t")])
                self.assertEqual([(i.name, i.value) for i in f.locals],
                                 [("half", "%.6f" % (depth / 2.0)), ("mine", "t%d" % depth)])

        # Before the bound, 4,000 frames with every switch on took many
        # seconds of safepoints; the generous timeout only guards a hang.
        # Without escape analysis: with it, the first value read of the event
        # walks the compiled recursion down to its entry frame to rebuild
        # objects the compiler took apart, which on a busy machine takes the
        # whole stop-time budget and leaves every other value out.
        ew.run_with_values(self, ["deep", 4000, 100000], check, ["deep"], when_cut=cut,
                           timeout=240, flags=("-XX:MaxJavaStackTraceDepth=100000",
                                               "-XX:-DoEscapeAnalysis"))

    def test_reads_per_event_are_bounded(self):
        # Three frames of a method with 62 variables in scope: the reads stop
        # at the bound, the top frame whole, the next one cut, the last empty.
        def counts_of(out):
            got = out.by_tag("wide")
            self.assertEqual(len(got), 1)
            frames = decode(got[0].record)
            self.assertEqual([f.head for f in frames[1:]], out.stack[1:10])
            counts = [values(f) for f in frames]
            self.assertLessEqual(sum(counts), ew.VALUE_READS)
            self.assertEqual(sum(counts[2:]), 0)
            return frames, counts

        def check(_, out):
            frames, counts = counts_of(out)
            self.assertEqual(sum(counts), ew.VALUE_READS)
            self.assertEqual(counts[0], 62)
            self.assertEqual(counts[1], ew.VALUE_READS - 62)
            self.assertEqual([(i.name, i.value) for i in frames[1].args], [("n", "1")])

        ew.run_with_values(self, ["wide"], check, ["main"], when_cut=lambda _, out: counts_of(out))

    def test_stack_overflow_with_a_huge_depth_finishes(self):
        # Before the bound this one event took minutes. The same scenario
        # with a depth of one frame, run first on the same machine under the
        # same load, measures how long a VM takes here to start, overflow
        # and end: the run with the huge depth must end within many times
        # that (and never sooner than a bound far above a quiet machine's
        # run), however busy the machine.
        began = time.monotonic()
        _, shallow = ew.run(self, ["overflow", 1], timeout=OVERFLOW_FLOOR * OVERFLOW_TIMES)
        self.assertEqual(len(shallow.by_tag("after")), 1)
        bound = max(OVERFLOW_FLOOR, OVERFLOW_TIMES * (time.monotonic() - began))
        try:
            r, out = ew.run(self, ["overflow", 1000000], timeout=bound,
                            options="vxHome={home},logLevel=4")
        except subprocess.TimeoutExpired:
            self.fail("the overflow captured with a huge depth did not end within %.0f s, %d "
                      "times as long as the run with a depth of one frame" % (bound, OVERFLOW_TIMES))
        # The overflowed thread has no stack left to run the control class,
        # so the record's size in the trace log shows that the event went
        # through every frame to the hand-off.
        self.assertEqual(out.results["overflow-frames"], "1024")  # the Java trace's own cap
        self.assertEqual(len(out.by_tag("after")), 1)
        sizes = [re.fullmatch(r"Going to Dump 38 Record for -> (\d+) bytes, (\d+) frames", cols[9])
                 for cols in r.trace_records() if cols[7] == "ExceptionCallback"]
        frames = [int(m.group(2)) for m in sizes if m]
        self.assertGreater(max(frames), 2000, frames)


if __name__ == "__main__":
    jvmharness.main()
