"""Real loads: the option string decides which profilers exist, their capture
settings, the trace level and the home; old trace logs are cleaned; nothing in
load ends the VM.

The profilers a load made are read back through the test-only probe agent
(the agent's own code plus one reporting native); everything else is checked
on libtressel.so itself.
"""
import concurrent.futures
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

BANNER = "Starting Java Native Agent \n"
ALL = "profilers=mutex,memory,exception"
NONE = "profilers="


def capture(depth, typ, st):
    return " objDepth=%d objType=%d stDepth=%d" % (depth, typ, st)


DEFAULT_CAPTURE = capture(1, 3, 3)

# Option string (after "vxHome=<home>,") -> what the probe reports.
OPTION_MATRIX = [
    ("", ALL + DEFAULT_CAPTURE + " level=3"),
    ("logLevel=2", ALL + DEFAULT_CAPTURE + " level=2"),
    (",", ALL + DEFAULT_CAPTURE + " level=3"),
    ("features=mutexprofiling", "profilers=mutex level=3"),
    ("features=mutexprofiling_memoryprofiling", "profilers=mutex,memory level=3"),
    ("features=ALL", ALL + DEFAULT_CAPTURE + " level=3"),
    ("features=all", NONE + " level=3"),
    ("features=", NONE + " level=3"),
    ("features=MutexProfiling", NONE + " level=3"),
    ("Features=mutexprofiling", ALL + DEFAULT_CAPTURE + " level=3"),
    ("captureObjDepth=3,features=exceptionprofiling", "profilers=exception" + capture(3, 3, 3) + " level=3"),
    ("features=exceptionprofiling,captureObjDepth=3", "profilers=exception" + DEFAULT_CAPTURE + " level=3"),
    ("captureObjDepth=3", ALL + capture(3, 3, 3) + " level=3"),
    ("captureObjDepth=6,captureObjType=8,captureSTDepth=21", ALL + DEFAULT_CAPTURE + " level=3"),
    ("captureObjType=0,captureSTDepth=3", ALL + DEFAULT_CAPTURE + " level=3"),
    ("captureSTDepth=20,captureObjType=7,captureObjDepth=0", ALL + capture(0, 7, 20) + " level=3"),
    ("LOGLEVEL=0", ALL + DEFAULT_CAPTURE + " level=0"),
    ("logLevel=4x", ALL + DEFAULT_CAPTURE + " level=4"),
    ("logLevel=4, features=mutexprofiling", NONE + " level=4"),
    ("logLevel=,captureObjDepth=zz,captureSTDepth=99999999999,vxHome", ALL + DEFAULT_CAPTURE + " level=3"),
]


def trace_name(date, ending="_0"):
    return "vx_VeviveZidiv_%s093000_4242.log%s" % (date, ending)


def day(offset):
    return (datetime.date.today() + datetime.timedelta(days=offset)).strftime("%Y%m%d")


class OptionMatrix(jvmharness.JvmTestCase):
    def test_profilers_capture_settings_and_level_follow_the_options(self):
        self.assertTrue(jvmharness.PROBE_LIB and os.path.exists(jvmharness.PROBE_LIB),
                        "TRESSEL_PROBE_LIB does not name the probe agent")

        def run(case):
            opts, _ = case
            options = "vxHome={home}" + ("," + opts if opts else "")
            return self.run_java("tressel.scenarios.LoadProbe", options=options, lib=jvmharness.PROBE_LIB)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = list(pool.map(run, OPTION_MATRIX))
        for (opts, expected), r in zip(OPTION_MATRIX, runs):
            with self.subTest(options=opts):
                self.assertCleanExit(r)
                self.assertTrue(r.stdout.startswith(BANNER), r.stdout)
                self.assertIn("probe: " + expected + " env=1\n", r.stdout)


class LoadWithAgent(jvmharness.JvmTestCase):
    def test_level_zero_writes_nothing_and_level_four_writes(self):
        quiet = self.run_java("tressel.scenarios.Hello", options="vxHome={home},LOGLEVEL=0")
        self.assertCleanExit(quiet)
        self.assertEqual(quiet.trace_files(), [])
        below = self.run_java("tressel.scenarios.Hello", options="vxHome={home},logLevel=2")
        self.assertCleanExit(below)
        self.assertEqual(below.trace_files(), [])
        loud = self.run_java("tressel.scenarios.Hello", options="logLevel=4x,vxHome={home}")
        self.assertCleanExit(loud)
        self.assertEqual([c[9] for c in loud.trace_records()], ["Apr library initialized."])

    def test_old_trace_logs_are_deleted_at_load(self):
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        home = jvmharness.make_home(tmp)
        logs = os.path.join(home, "logs")
        before = day(0)
        names = {
            trace_name(day(0)): True,
            trace_name(day(-4), "_1"): True,
            trace_name(day(-5)): False,
            trace_name(day(-40)): False,
            trace_name(day(1)): False,  # later than today
            "vx_VeviveZidiv_2026ab01093000_1.log_0": True,  # no eight-digit date
            "other.log": True,
        }
        for name in names:
            with open(os.path.join(logs, name), "w") as fh:
                fh.write("x")
        r = self.run_java("tressel.scenarios.ShowPid", tmp=tmp, home=home)
        self.assertCleanExit(r)
        if before != day(0):
            self.skipTest("the run straddled midnight")
        for name, kept in names.items():
            self.assertEqual(os.path.exists(os.path.join(logs, name)), kept, name)
        pid = r.stdout.split("pid: ")[1].split()[0]
        own = [f for f in r.trace_files() if f.endswith("_%s.log_0" % pid)]
        self.assertEqual(len(own), 1, "this run's own trace log is made after the clean-up")

    def test_relative_home_stays_relative(self):
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        os.makedirs(os.path.join(tmp, "rel", "home", "logs"))
        r = self.run_java("tressel.scenarios.Hello", options="vxHome=rel/home", tmp=tmp,
                          home=os.path.join(tmp, "rel", "home"))
        self.assertCleanExit(r)
        self.assertEqual(len(r.trace_files()), 1)
        # A home whose parents are missing: they are made below the working
        # directory, never below the root.
        deep = self.run_java("tressel.scenarios.Hello", options="vxHome=deep%d/er/home" % os.getpid())
        self.assertCleanExit(deep)
        self.assertTrue(os.path.isdir(deep.path("deep%d" % os.getpid(), "er", "home")))
        self.assertFalse(os.path.exists("/deep%d" % os.getpid()))

    def test_bad_home_and_malformed_options_do_not_end_the_vm(self):
        r = self.run_java("tressel.scenarios.Hello",
                          options="vxHome=/dev/null,logLevel=,captureObjDepth=zz,features=x_")
        self.assertCleanExit(r)
        self.assertTrue(r.stdout.startswith(BANNER))
        self.assertIn("hello from the workload", r.stdout)
        self.assertIn("Error in creating directory. Path: '/dev/null'. Error = 'File exists'", r.stderr)

    def test_missing_logs_directory_writes_nothing(self):
        r = self.run_java("tressel.scenarios.Hello", options="vxHome={home},logLevel=4", with_logs=False)
        self.assertCleanExit(r)
        self.assertFalse(os.path.exists(r.logs_dir))

    def test_default_home_without_options(self):
        """No option string: the home is /opt/quorvane/orvindal. Checked in a
        private mount namespace with an empty /opt, so the machine's /opt is
        never touched."""
        unshare = shutil.which("unshare")
        if os.geteuid() != 0 or not unshare:
            self.skipTest("needs root and unshare for a private /opt")
        probe = subprocess.run([unshare, "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here")
        script = (
            'mount -t tmpfs tressel-opt /opt && mkdir -p /opt/quorvane/orvindal/logs && '
            '"$JAVA" -agentpath:"$LIB" -XX:ErrorFile="$TMPD/hs_err_%p.log" -cp "$CLASSES" tressel.scenarios.Hello; '
            'echo "exit=$?"; cd /opt/quorvane/orvindal/logs && ls')
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = dict(os.environ, JAVA=jvmharness.JAVA, LIB=jvmharness.LIB, CLASSES=jvmharness.CLASSES, TMPD=tmp)
        proc = subprocess.run([unshare, "-m", "--propagation", "private", "sh", "-c", script],
                              capture_output=True, text=True, env=env, timeout=300, cwd=tmp)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[0], BANNER.rstrip("\n"))
        self.assertIn("exit=0", lines)
        logs = lines[lines.index("exit=0") + 1:]
        self.assertEqual(len(logs), 1, proc.stdout)
        self.assertRegex(logs[0], r"^vx_VeviveZidiv_\d{14}_\d+\.log_0$")


if __name__ == "__main__":
    jvmharness.main()
