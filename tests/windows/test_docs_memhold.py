"""The memhold command lines of docs/monitors.md as they stand on the page: each
row of its table runs under wine and must end with the status, after the hold
time, and print what the row says."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wineharness as wh  # noqa: E402

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "docs",
                    "monitors.md")
ROW = re.compile(r"^\| `memhold ([^`]*)` \| (-?\d+)([^|]*)\| ([^|]*) \|$", re.M)


def table_rows():
    """(arguments, status, hold seconds, prints) of every row of the page's table."""
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    rows = []
    for args, status, ends, prints in ROW.findall(text):
        hold = re.search(r"after (\d+) seconds?", ends)
        rows.append((args.split(), int(status) & 0xFF, int(hold.group(1)) if hold else 0,
                     prints.strip()))
    return rows


class DocsMemhold(unittest.TestCase):
    def test_every_row_of_the_table(self):
        rows = table_rows()
        self.assertGreaterEqual(len(rows), 9, rows)
        usage = b"Usage: " + wh.windows_path(wh.MEMHOLD).encode() + b" holdSeconds sizeKiB\n"
        for args, status, hold, prints in rows:
            with self.subTest(args=args):
                run = wh.run(wh.MEMHOLD, args)
                self.assertEqual(run.returncode, status, run)
                self.assertGreaterEqual(run.seconds, hold, run)
                self.assertIn(prints, ("nothing", "the usage line"))
                self.assertEqual(run.stdout, b"" if prints == "nothing" else usage, run)
                self.assertEqual(run.stderr, b"", run)


if __name__ == "__main__":
    unittest.main()
