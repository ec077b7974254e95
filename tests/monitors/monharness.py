"""Runs the real monitor programs for the tests: inside a private mount
namespace with a fixture folder over the process's /proc/<pid>/net, or inside a
private network namespace against the real kernel tables.

Standard library only. The programs need root for unshare; without root the
tests exit with 77, which CTest reports as skipped."""

import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
TIMEOUT = 20.0  # seconds to wait for something that should come at once
# The calls a monitor is in while it waits between two passes (sleep(3) on
# x86-64: clock_nanosleep, nanosleep), as /proc/<pid>/syscall numbers them.
SLEEP_CALLS = ("230", "35")

TCPSTATEWATCH = os.environ.get("TCPSTATEWATCH", "")
PORTPRESENCE = os.environ.get("PORTPRESENCE", "")

TSW_USAGE = (b"Usage: ./tcpstatewatch { -l | -f comma separated include list } {-e comma separated exclude list }"
             b" {-i interval#} {-t testrun#} {-p qrvmon home path#} {-d debug#}")
PP_USAGE = (b'Usage: ./portpresence { -p "ip_1:port_1:instance_1,ip_2:port_2:instance_2,ip3:port_3.." } OR {-p any}'
            b"  AND optional arguements {-i interval}  {-d (for debug)}\n-p is mandatory arguements\n"
            b"\n")  # the text ends with a line end and is followed by one more

V4_HEADER = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
             "inode\n")
V6_HEADER = ("  sl  local_address                         remote_address                        st tx_queue "
             "rx_queue tr tm->when retrnsmt   uid  timeout inode\n")


def require_root_and_programs():
    if os.geteuid() != 0:
        print("SKIPPED: the monitor program tests need root (unshare)")
        sys.exit(SKIP)
    for name, path in (("TCPSTATEWATCH", TCPSTATEWATCH), ("PORTPRESENCE", PORTPRESENCE)):
        if not path or not os.access(path, os.X_OK):
            print(f"FAILED: {name} does not name the built program ({path!r})")
            sys.exit(1)
    if shutil.which("unshare") is None:
        print("FAILED: unshare is not installed (util-linux)")
        sys.exit(1)


def v4_line(slot, local, remote, state, tx="00000000", rx="00000000"):
    return (f"{slot:4d}: {local} {remote} {state} {tx}:{rx} 00:00000000 00000000     0        0 4242 1 "
            f"0000000000000000 100 0 0 10 0\n")


def v6_line(slot, local, remote, state, tx="00000000", rx="00000000"):
    return (f"{slot:4d}: {local} {remote} {state} {tx}:{rx} 00:00000000 00000000     0        0 4243 1 "
            f"0000000000000000 100 0 0 10 0\n")


def v6_any(port):
    return "0" * 32 + ":" + port


def v6_mapped(ipv4_hex, port):
    return "0000000000000000FFFF0000" + ipv4_hex + ":" + port


class TempDir:
    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)

    def join(self, *parts):
        return os.path.join(self.path, *parts)


def write_table(path, text):
    """Rewrites a fixture table in place: the program keeps its open file and
    rewinds it, so the file must stay the same one."""
    with open(path, "r+" if os.path.exists(path) else "w") as f:
        f.seek(0)
        f.truncate()
        f.write(text)


class Program:
    """One running monitor with its standard output read line by line."""

    def __init__(self, argv, env=None):
        fd, self.stderr_path = tempfile.mkstemp(prefix="monitor_stderr_")
        self._stderr = os.fdopen(fd, "wb")
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("MON_FREQUENCY", "MON_TEST_RUN", "QRV_MON_HOME")}
        full_env.update(env or {})
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self._stderr, stdin=subprocess.DEVNULL,
                                     env=full_env)
        self._buf = b""
        self._sel = selectors.DefaultSelector()
        self._sel.register(self.proc.stdout, selectors.EVENT_READ)
        self._eof = False

    @property
    def pid(self):
        return self.proc.pid

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        if not self._sel.select(remaining):
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            self._eof = True
            return False
        self._buf += chunk
        return True

    def read_line(self, timeout=TIMEOUT):
        """One line of output without its line end; fails the test on a time-out or the end."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            if self._eof or not self._fill(deadline):
                raise AssertionError(f"no complete line on standard output (have {self._buf!r}); "
                                     f"status {self.proc.poll()}, stderr {self.stderr()!r}")
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode()

    def read_lines(self, count, timeout=TIMEOUT):
        return [self.read_line(timeout) for _ in range(count)]

    def rest(self, timeout=TIMEOUT):
        """Everything up to the end of the output (the program has ended or will)."""
        deadline = time.monotonic() + timeout
        while not self._eof:
            if time.monotonic() >= deadline:
                raise AssertionError("the program did not end")
            self._fill(deadline)
        data, self._buf = self._buf, b""
        return data

    def wait(self, timeout=TIMEOUT):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the program did not end in time")

    def _state(self):
        with open(f"/proc/{self.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def _sleeping(self):
        """True while the program is inside its wait between two passes."""
        with open(f"/proc/{self.pid}/syscall") as f:
            return f.read().split()[0] in SLEEP_CALLS

    def pause(self, batch=None):
        """Stops the program in its wait between two passes, so that no pass
        is half done (a table half read, a batch half written) however late
        the test comes. With `batch` (the lines of one interval, as read last)
        the copies of it that the program wrote before it stopped are taken
        in and dropped: the next lines read are those of the next pass."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            while not self._sleeping():
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("the program did not wait between passes")
                time.sleep(0.01)
            os.kill(self.pid, signal.SIGSTOP)
            while self._state() != "T":
                if time.monotonic() > deadline:
                    raise AssertionError("the program did not stop")
                time.sleep(0.01)
            if self._sleeping():
                break
            # It woke for its next pass before the signal came: let it go on.
            self.resume()
        if batch:
            self._take_written()
            lines = self._buf.split(b"\n")
            whole = (len(lines) - 1) // len(batch) * len(batch)
            if [line.decode() for line in lines[:whole]] == list(batch) * (whole // len(batch)):
                self._buf = b"\n".join(lines[whole:])

    def _take_written(self):
        """Takes in all the output there is now, without waiting for more."""
        while not self._eof and self._sel.select(0):
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                self._eof = True
            self._buf += chunk

    def read_calls(self):
        """How many read system calls the program has made so far."""
        with open(f"/proc/{self.pid}/io") as f:
            for line in f:
                if line.startswith("syscr:"):
                    return int(line.split()[1])
        raise AssertionError("no syscr in /proc/<pid>/io")

    def wait_for_reads(self, count):
        """Waits until the program has made `count` more read calls: with -i 0
        that is a number of passes over the tables done."""
        target = self.read_calls() + count
        deadline = time.monotonic() + TIMEOUT
        while self.read_calls() < target:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the program made no passes")
            time.sleep(0.01)

    def resume(self):
        os.kill(self.pid, signal.SIGCONT)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stderr(self):
        self._stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def close(self):
        self.kill()
        self._sel.close()
        self.proc.stdout.close()
        self._stderr.close()
        try:
            os.unlink(self.stderr_path)
        except OSError:
            pass


def with_fixture_proc(fixture_dir, argv):
    """The command line that runs argv with fixture_dir bound over its own
    /proc/<pid>/net in a private mount namespace (unshare and sh exec into the
    program, so the pid stays the same and /proc/net resolves to the fixture)."""
    script = 'mount --bind "$0" /proc/$$/net && exec "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, fixture_dir] + list(argv)


def run_to_end(argv, env=None, timeout=TIMEOUT):
    """Runs a program that must end by itself; returns (status, stdout, stderr)."""
    full_env = {k: v for k, v in os.environ.items() if k not in ("MON_FREQUENCY", "MON_TEST_RUN", "QRV_MON_HOME")}
    full_env.update(env or {})
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                          env=full_env, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def expect_next_batch(prog, old, new):
    """Reads the interval after a change: it shows the new lines. A batch
    written before the program was stopped may still show the old lines once."""
    batch = prog.read_lines(len(new))
    if batch == old and old != new:
        batch = prog.read_lines(len(new))
    check(batch == new, f"expected {new}, got {batch}")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def run_cases(cases):
    """Runs each case (a function); prints a summary line and exits non-zero on a failure."""
    passed = failed = 0
    for case in cases:
        try:
            case()
            passed += 1
            print(f"ok   {case.__name__}")
        except AssertionError as e:
            failed += 1
            print(f"FAIL {case.__name__}: {e}")
        except Exception as e:  # an error in the test itself counts as a failure
            failed += 1
            print(f"FAIL {case.__name__}: {type(e).__name__}: {e}")
    print(f"{passed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
