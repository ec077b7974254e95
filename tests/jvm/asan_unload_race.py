"""The agent unloads while its callbacks run, in a real JVM, under AddressSanitizer.

The sanitizer build of the agent is loaded into java with the sanitizer
runtime preloaded. Many daemon threads are inside exception capture, lock
events and a memory session (collections forced in a loop, objects tagged by
a native) when the VM ends, by System.exit or by main returning. Nothing the
agent frees at unload may be read afterwards: any sanitizer report fails.

Runs several times per way of ending, as the race does not show every time.
Skipped (exit status 77) where no sanitizer runtime is installed.

Environment beyond the harness's: TRESSEL_CXX (the compiler that built the
library, asked for its runtime), TRESSEL_UNLOAD_RUNS (runs per way, default 3).
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

SKIP = jvmharness.SKIP
THROWERS = 48
RUN_MS = 1000
RUNS = int(os.environ.get("TRESSEL_UNLOAD_RUNS", "3"))

# The JVM handles SIGSEGV, SIGBUS, SIGFPE and SIGILL itself (null checks,
# safepoint polls, mapped files): the sanitizer must leave those signals to
# it. Leak detection is off, as the JVM never frees much of its own memory.
ASAN_OPTIONS = ":".join([
    "detect_leaks=0",
    "handle_segv=0",
    "handle_sigbus=0",
    "handle_sigfpe=0",
    "handle_sigill=0",
    "allow_user_segv_handler=1",
    "abort_on_error=0",
])
UBSAN_OPTIONS = "print_stacktrace=1"
REPORT_MARKS = ("ERROR: AddressSanitizer", "runtime error", "ERROR: LeakSanitizer")


def sanitizer_runtime():
    """Path of the compiler's AddressSanitizer runtime, or None."""
    cxx = os.environ.get("TRESSEL_CXX", "g++")
    try:
        out = subprocess.run([cxx, "-print-file-name=libasan.so"], capture_output=True,
                             text=True, timeout=60).stdout.strip()
    except OSError:
        return None
    # Without the runtime the compiler echoes the bare name back.
    return out if os.path.isabs(out) and os.path.exists(out) else None


class UnloadRace(jvmharness.JvmTestCase):
    runtime = None

    def run_race(self, mode):
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        env = {"LD_PRELOAD": self.runtime, "ASAN_OPTIONS": ASAN_OPTIONS,
               "UBSAN_OPTIONS": UBSAN_OPTIONS}
        # The timeout only guards a hang: under the sanitizer, on a busy
        # machine, a run takes minutes.
        return self.run_java("tressel.scenarios.UnloadRace", tmp=tmp, env=env, timeout=600,
                             args=(mode, THROWERS, RUN_MS, os.path.join(tmp, "stacks.txt")))

    def check_runs(self, mode):
        capturing = 0
        for i in range(RUNS):
            r = self.run_race(mode)
            out = r.stdout + r.stderr
            at = [out.find(mark) for mark in REPORT_MARKS if mark in out]
            if at:
                self.fail("run %d of %s: sanitizer report\n%s" % (i + 1, mode, out[min(at):][:8000]))
            self.assertCleanExit(r)
            # All three profilers were at work when the VM ended.
            for started in ("ENABLE 1", "LOCK 1", "MEMORY 1"):
                self.assertIn(started + "\n", r.stdout, out[-5000:])
            self.assertIn("END %s" % mode, r.stdout, out[-5000:])
            captured = [int(l.split()[1]) for l in r.stdout.split("\n") if l.startswith("CAPTURED ")]
            self.assertTrue(captured, out[-5000:])
            if captured[0] > 0:
                capturing += 1
        # The scenario waits a minute for the first record before it ends the
        # VM; under the sanitizer a busy machine can take longer to make one.
        if not capturing:
            self.skipTest("no exception was captured before the VM ended in any of %d runs of %s: "
                          "the load kept the captures from running" % (RUNS, mode))

    def test_system_exit_while_callbacks_run(self):
        self.check_runs("exit")

    def test_main_returns_while_daemon_threads_throw(self):
        self.check_runs("return")


if __name__ == "__main__":
    UnloadRace.runtime = sanitizer_runtime()
    if not UnloadRace.runtime:
        print("SKIPPED: no AddressSanitizer runtime for %s is installed"
              % os.environ.get("TRESSEL_CXX", "g++"))
        sys.exit(SKIP)
    jvmharness.main()
