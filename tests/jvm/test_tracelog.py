"""The trace log of a real load: file name, header, build text and the first
record, as the agent writes them inside a JVM."""
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

HEADER = ("#TimeStamp|TestRun|Thread Name|Thread ID|Module Name|Src file name|Line number|"
          "Function|Severity|Message")


class TraceLog(jvmharness.JvmTestCase):
    def test_file_name_header_and_first_record(self):
        before = time.strftime("%Y%m%d%H%M%S")
        r = self.run_java("tressel.scenarios.ShowPid")
        after = time.strftime("%Y%m%d%H%M%S")
        self.assertCleanExit(r)
        pid = r.stdout.split("pid: ")[1].split()[0]

        self.assertEqual(sorted(os.listdir(r.logs_dir)), [os.path.basename(f) for f in r.trace_files()])
        self.assertEqual(len(r.trace_files()), 1, "only file _0 until the size limit")
        name = os.path.basename(r.trace_files()[0])
        m = re.fullmatch(r"vx_VeviveZidiv_(\d{14})_(\d+)\.log_0", name)
        self.assertIsNotNone(m, name)
        self.assertTrue(before <= m.group(1) <= after, (before, m.group(1), after))
        self.assertEqual(m.group(2), pid)

        text = r.trace_text()
        self.assertFalse(text.endswith("\n"))
        lines = text.split("\n")
        self.assertEqual(lines[0], HEADER)
        self.assertEqual(lines[1], "1.0")
        self.assertEqual(len(lines), 3, text)
        cols = lines[2].split("|", 9)
        self.assertRegex(cols[0], r"^\d\d/\d\d/\d\d \d\d:\d\d:\d\d$")
        self.assertEqual(cols[1:3], ["******", "(null)"])
        self.assertRegex(cols[3], r"^[1-9]\d*$")
        self.assertEqual(cols[4:6], ["NATIVE_AGENT", "vxAprLib.cpp"])
        self.assertRegex(cols[6], r"^\d+$")
        self.assertEqual(cols[7:], ["vx_apr_log_initialize", "Trace", "Apr library initialized."])

    def test_build_file_text_heads_the_file(self):
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        home = jvmharness.make_home(tmp)
        os.makedirs(os.path.join(home, "etc"))
        with open(os.path.join(home, "etc", "version"), "w") as fh:
            fh.write("# build of the agent\n2.7.1 build 25\n")
        r = self.run_java("tressel.scenarios.Hello", tmp=tmp, home=home)
        self.assertCleanExit(r)
        lines = r.trace_text().split("\n")
        self.assertEqual(lines[:2], [HEADER, "2.7.1 build 25 "])


if __name__ == "__main__":
    jvmharness.main()
