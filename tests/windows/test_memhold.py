"""memhold.exe under wine: its exit statuses, its silence, the hold time, and
that the block is really committed while it is held."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wineharness as wh  # noqa: E402

# An address-space limit that no allocation of 4 GiB or more fits in, whatever
# the machine's memory and overcommit policy; wine itself runs well within it.
ADDRESS_SPACE = 4 << 30


def resident_bytes(pid):
    """The process's resident memory, or 0 once it has gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class Memhold(unittest.TestCase):
    def assertSilent(self, run, status):
        self.assertEqual(run.returncode, status, run)
        self.assertEqual(run.stdout, b"", run)
        self.assertEqual(run.stderr, b"", run)

    def test_empty_holds_end_at_once_with_status_0(self):
        # Text without digits converts to 0; conversion stops at the first non-digit.
        for args in (["0", "0"], ["0", "1"], ["abc", "xyz"], [" +0", "-0"], ["0 s", "1KiB"]):
            with self.subTest(args=args):
                self.assertSilent(wh.run(wh.MEMHOLD, args), 0)

    def test_a_block_that_cannot_be_allocated_ends_with_status_minus_1(self):
        # -1 reads as 255 through wine. The largest hold time is accepted: the
        # allocation is tried (and fails) before any sleep.
        # A negative size widens to a byte count no heap can give.
        for args in (["0", "4194304"], ["0", "2147483647"], ["2147483", "2147483647"],
                     ["0", "-1"], ["0", "-2147483648"]):
            with self.subTest(args=args):
                self.assertSilent(wh.run(wh.MEMHOLD, args, address_space=ADDRESS_SPACE), 255)

    def test_missing_or_out_of_range_arguments_print_the_usage_line_with_status_1(self):
        usage = b"Usage: " + wh.windows_path(wh.MEMHOLD).encode() + b" holdSeconds sizeKiB\n"
        for args in ([], ["5"],
                     ["-1", "0"], ["2147484", "0"], ["4294967296", "0"],
                     ["99999999999999999999", "0"],
                     ["0", "2147483648"]):
            with self.subTest(args=args):
                run = wh.run(wh.MEMHOLD, args)
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(run.stdout, usage)
                self.assertEqual(run.stderr, b"", run)

    def test_the_filled_block_is_resident_for_the_whole_hold(self):
        hold_seconds = 2
        size_kib = 128 * 1024
        started = wh.start(wh.MEMHOLD, [str(hold_seconds), str(size_kib)])
        proc = started[0]
        peak = 0
        deadline = time.monotonic() + 60
        while proc.poll() is None and time.monotonic() < deadline:
            peak = max(peak, resident_bytes(proc.pid))
            time.sleep(0.05)
        run = wh.finish(started)
        self.assertSilent(run, 0)
        self.assertGreaterEqual(run.seconds, hold_seconds)
        # Untouched pages would not be resident: the block was written.
        self.assertGreaterEqual(peak, size_kib * 1024)


if __name__ == "__main__":
    wh.main()
