"""Runs the cross-built Windows programs under wine, and a loopback line server.

All wine runs of one test run share one private wine prefix in the build
folder (made by `winefixture.py prepare`, removed from service by
`winefixture.py cleanup`), with its own home folder, so nothing depends on or
touches the machine's $HOME. Wine's own diagnostics are switched off; what the
programs print is kept apart from anything wine prints by reading standard
output and standard error separately.

Paths come from the environment that CTest sets: TRESSEL_WINE (the wine64
loader), TRESSEL_WINESERVER, TRESSEL_WINE_DIR (folder of the prefix and home),
RELAYPOKE_EXE and MEMHOLD_EXE.
"""
import os
import resource
import socket
import subprocess
import tempfile
import threading
import time
import unittest

WINE = os.environ.get("TRESSEL_WINE", "wine64")
WINESERVER = os.environ.get("TRESSEL_WINESERVER", "wineserver")
WINE_DIR = os.environ.get("TRESSEL_WINE_DIR", os.path.join(tempfile.gettempdir(), "tressel-wine"))
RELAYPOKE = os.environ.get("RELAYPOKE_EXE", "")
MEMHOLD = os.environ.get("MEMHOLD_EXE", "")
PREFIX = os.path.join(WINE_DIR, "prefix")
HOME = os.path.join(WINE_DIR, "home")


def wine_env():
    """The environment of every wine process: private prefix and home, no display,
    no diagnostics, no add-on installers and no desktop menu entries."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("WINE", "XDG_")) and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update({
        "WINEPREFIX": PREFIX,
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe=d",
        "HOME": HOME,
        "LANG": "C.UTF-8",
    })
    return env


def windows_path(path):
    """The path a program sees for a Unix path (wine maps / to drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Run:
    """Result of one finished program run."""

    def __init__(self, returncode, stdout, stderr, seconds):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds

    def __repr__(self):
        return "Run(status=%r, stdout=%r, stderr=%r)" % (self.returncode, self.stdout, self.stderr)


def start(exe, args, stdin=subprocess.DEVNULL, address_space=None, close_stdin=False):
    """Starts `exe` under wine with standard output and error going to files.

    address_space limits the process's virtual memory (bytes). close_stdin
    starts it with no standard input at all. Returns (process, out file,
    err file, start time); finish() collects it.
    """
    def limit():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if close_stdin:
            os.close(0)

    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    began = time.monotonic()
    proc = subprocess.Popen([WINE, exe] + list(args), stdin=stdin, stdout=out, stderr=err,
                            env=wine_env(), preexec_fn=limit)
    return proc, out, err, began


def finish(started, input_bytes=None, timeout=60):
    """Waits for a started run (feeding input_bytes to a piped standard input)
    and returns its Run; a run that outlives the timeout is killed and fails."""
    proc, out, err, began = started
    try:
        proc.communicate(input_bytes, timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("%s did not end within %s s" % (proc.args, timeout))
    seconds = time.monotonic() - began
    out.seek(0)
    err.seek(0)
    result = Run(proc.returncode, out.read(), err.read(), seconds)
    out.close()
    err.close()
    return result


def run(exe, args, input_bytes=None, **kwargs):
    """Runs `exe` under wine to its end. input_bytes None gives an empty
    standard input (end of input at once); bytes are fed through a pipe."""
    timeout = kwargs.pop("timeout", 60)
    stdin = subprocess.DEVNULL if input_bytes is None else subprocess.PIPE
    if kwargs.get("close_stdin"):
        stdin = None
    return finish(start(exe, args, stdin=stdin, **kwargs), input_bytes, timeout)


# What a scripted reply of LineServer can do besides sending bytes.
HALF_CLOSE = "half-close"   # send nothing more (FIN) but go on recording
CLOSE = "close"             # close the connection at once


class LineServer:
    """A TCP server on a loopback address for one client connection.

    It records every byte it receives and answers each received line ("\\n"
    included) with the next entry of `script`: bytes to send, bytes followed by
    HALF_CLOSE or CLOSE (as a tuple), or HALF_CLOSE/CLOSE alone; once the
    script is used up every line is answered with b"ok N\\n" (N counting
    lines from 1). Use as a context manager; after the block `received` holds
    all bytes and `connections` the count of accepted connections.
    """

    def __init__(self, family=socket.AF_INET, script=()):
        self.family = family
        self.script = list(script)
        self.received = b""
        self.connections = 0
        self.error = None
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(60)
        self.listener.close()
        if self.error is not None and exc[0] is None:
            raise AssertionError("line server failed: %r" % (self.error,))
        return False

    def _serve(self):
        try:
            self.listener.settimeout(0.1)
            conn = None
            while conn is None and not self._stop.is_set():
                try:
                    conn, _ = self.listener.accept()
                except socket.timeout:
                    pass
            if conn is None:
                return
            self.connections += 1
            with conn:
                self._talk(conn)
            # A second connection would be a fault of the client: count it.
            while not self._stop.is_set():
                try:
                    extra, _ = self.listener.accept()
                    self.connections += 1
                    extra.close()
                except socket.timeout:
                    pass
        except Exception as e:  # reported by __exit__
            self.error = e

    def _talk(self, conn):
        conn.settimeout(60)
        pending = b""
        lines = 0
        writing = True
        while True:
            try:
                data = conn.recv(65536)
            except ConnectionResetError:
                return
            if not data:
                return
            self.received += data
            pending += data
            while b"\n" in pending:
                pending = pending[pending.index(b"\n") + 1:]
                lines += 1
                if not writing:
                    continue
                step = self.script[lines - 1] if lines <= len(self.script) else b"ok %d\n" % lines
                if not isinstance(step, tuple):
                    step = (step,)
                for action in step:
                    if action == HALF_CLOSE:
                        conn.shutdown(socket.SHUT_WR)
                        writing = False
                    elif action == CLOSE:
                        return
                    else:
                        conn.sendall(action)


def ipv6_loopback():
    """True when this machine can listen on ::1."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def main():
    unittest.main(verbosity=2)
