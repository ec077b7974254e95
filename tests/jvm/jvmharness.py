"""Starts a real JVM with the agent library and collects what came out.

Every run gets its own temporary folder holding the agent home (with its
"logs" folder) and the JVM's error-file location, so runs never share state
and a crash of the VM is always noticed.

Paths come from the environment that CTest sets: TRESSEL_LIB (the built
libtressel.so), TRESSEL_CLASSES (compiled scenarios and the stand-in control
class), TRESSEL_JAVA (the java launcher), TRESSEL_JCMD (jcmd of the same JDK).
TRESSEL_LIB_OVERRIDE, which CTest never sets, names another agent library to
run the tests against (e.g. one built from an earlier revision):
`TRESSEL_LIB_OVERRIDE=/old/build/src/libtressel.so ctest -R test_exception_budget`.
TRESSEL_JAVA_OPTIONAL=1 marks a run on a JDK that may not be installed: main()
then skips the whole script with a message (exit status SKIP) when the java
launcher is missing.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

# The variable the agent library comes from, named in the message when it
# names no file.
LIB_VARIABLE = "TRESSEL_LIB_OVERRIDE" if os.environ.get("TRESSEL_LIB_OVERRIDE") else "TRESSEL_LIB"
LIB = os.environ.get(LIB_VARIABLE, "")
CLASSES = os.environ.get("TRESSEL_CLASSES", "")
JAVA = os.environ.get("TRESSEL_JAVA", "java")
JCMD = os.environ.get("TRESSEL_JCMD", "jcmd")
PROBE_LIB = os.environ.get("TRESSEL_PROBE_LIB", "")
SKIP = 77


class JvmRun:
    """Result of one JVM run."""

    def __init__(self, proc, tmp, home):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.tmp = tmp
        self.home = home

    @property
    def logs_dir(self):
        return os.path.join(self.home, "logs")

    def trace_files(self):
        """The agent's trace-log files, sorted by name."""
        return sorted(glob.glob(os.path.join(self.logs_dir, "vx_VeviveZidiv_*.log_*")))

    def trace_text(self):
        """All trace-log text of the run, files in name order."""
        out = []
        for f in self.trace_files():
            with open(f, "r", encoding="utf-8", errors="replace") as fh:
                out.append(fh.read())
        return "".join(out)

    def trace_records(self):
        """Trace records as lists of their "|"-separated columns (header lines left out)."""
        recs = []
        for line in self.trace_text().split("\n"):
            cols = line.split("|", 9)
            if len(cols) == 10 and cols[1] == "******":
                recs.append(cols)
        return recs

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)


# The lock profiler's warn line saying how many contended enters it recorded
# without an owner because their owner search was left out.
OWNERS_LEFT_OUT = re.compile(r"^Lock owners left out: (\d+) ")


def owners_left_out(run):
    """The "Lock owners left out" lines of a run's trace log (at a trace
    level of 2 or more), and the enters they say, summed."""
    lines = [cols[9] for cols in run.trace_records()
             if cols[8] == "warn" and OWNERS_LEFT_OUT.match(cols[9])]
    return lines, sum(int(OWNERS_LEFT_OUT.match(line).group(1)) for line in lines)


def make_home(tmp, with_logs=True):
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, "logs") if with_logs else home, exist_ok=True)
    return home


def run_java(main_class, args=(), options=None, jvm_flags=(), timeout=300, env=None,
             with_logs=True, tmp=None, home=None, input_text=None, lib=None, classpath=None,
             prefix=()):
    """Runs `java -agentpath:LIB=<options> main_class args...`.

    lib names another agent library than LIB (e.g. the test-only probe);
    classpath another class path than CLASSES; prefix a command that starts
    java (e.g. in a private mount namespace).

    options None gives "vxHome=<temporary home>"; a string may hold "{home}" and
    "{tmp}", replaced by the run's home and folder. Returns a JvmRun; the caller
    checks it with JvmTestCase.assertCleanExit.
    """
    if tmp is None:
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
    if home is None:
        home = make_home(tmp, with_logs)
    if options is None:
        options = "vxHome=" + home
    else:
        options = options.replace("{home}", home).replace("{tmp}", tmp)
    agent = "-agentpath:" + (lib or LIB) + ("=" + options if options != "" else "")
    cmd = list(prefix) + [JAVA, agent, "-XX:ErrorFile=" + os.path.join(tmp, "hs_err_%p.log"),
           "-Xshare:auto", "-cp", classpath or CLASSES]
    cmd += list(jvm_flags) + [main_class] + [str(a) for a in args]
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run(cmd, cwd=tmp, env=full_env, capture_output=True, text=True,
                          timeout=timeout, input=input_text)
    return JvmRun(proc, tmp, home)


class JvmTestCase(unittest.TestCase):
    """Base for JVM tests: keeps temporary folders of failed tests for a look."""

    def setUp(self):
        self.assertTrue(LIB and os.path.isfile(LIB),
                        "%s=%s names no agent library file" % (LIB_VARIABLE, LIB))
        self._runs = []

    def run_java(self, *a, **kw):
        r = run_java(*a, **kw)
        self._runs.append(r)
        return r

    def tearDown(self):
        failed = False
        outcome = getattr(self, "_outcome", None)
        if outcome is not None:
            result = getattr(outcome, "result", None)
            errors = list(getattr(result, "errors", [])) + list(getattr(result, "failures", []))
            failed = any(t is self for t, _ in errors)
        for r in self._runs:
            if failed:
                print("kept for inspection:", r.tmp)
            else:
                shutil.rmtree(r.tmp, ignore_errors=True)

    def assertCleanExit(self, run, code=0):
        """The VM ended normally with the given status and left no crash file."""
        crash = glob.glob(os.path.join(run.tmp, "hs_err_*.log"))
        self.assertEqual(crash, [], "the JVM crashed:\n" + run.stdout + run.stderr)
        self.assertNotIn("A fatal error has been detected", run.stdout + run.stderr)
        self.assertEqual(run.returncode, code,
                         "exit %d\nstdout:\n%s\nstderr:\n%s" % (run.returncode, run.stdout, run.stderr))


def main():
    """Runs the script's tests, or skips them all when their optional JDK is missing. Each
    test's outcome is printed on a line of its own, with the message of a test that skipped
    (one whose scenario the machine's load kept from happening says so)."""
    if os.environ.get("TRESSEL_JAVA_OPTIONAL") == "1" and not os.access(JAVA, os.X_OK):
        print("SKIPPED: no java launcher at %s; this JDK is not installed here "
              "(configure with -DTRESSEL_JAVA25_HOME=<JDK 25 home> to run these tests on it)"
              % JAVA)
        sys.exit(SKIP)
    unittest.main(verbosity=2)
