"""Both monitors against the real kernel: in a private network namespace (so
the tables hold only this test's sockets) with listeners on 127.0.0.1,
0.0.0.0, :: and ::1, established pairs over IPv4, IPv6 and an IPv4-mapped
IPv6 socket, unread bytes in one receive queue and one TIME_WAIT socket.
The counts must be exact."""

import array
import fcntl
import os
import socket
import subprocess
import sys
import termios
import time

from monharness import (PORTPRESENCE, TCPSTATEWATCH, TIMEOUT, Program, TempDir, check, expect_next_batch,
                        require_root_and_programs, run_cases)

IN_NAMESPACE = "MONITORS_TEST_IN_NETNS"


def ioctl_int(sock, request):
    buf = array.array("i", [0])
    fcntl.ioctl(sock.fileno(), request, buf, True)
    return buf[0]


def wait_for(condition, what):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


def table_states(path):
    with open(path) as f:
        lines = f.read().splitlines()[1:]
    return sorted(line.split()[3] for line in lines if line.strip())


class Sockets:
    """The test's sockets; ports are fixed, the namespace is private."""

    def __init__(self):
        self.keep = []
        self.l1 = self.listener(socket.AF_INET, "127.0.0.1", 7001)
        self.l2 = self.listener(socket.AF_INET, "0.0.0.0", 7002)
        self.l3 = self.listener(socket.AF_INET6, "::", 7003)
        self.l4 = self.listener(socket.AF_INET6, "::1", 7004)
        c1, s1 = self.pair(socket.AF_INET, ("127.0.0.1", 7001), self.l1)
        self.pair(socket.AF_INET6, ("::1", 7004), self.l4)
        self.pair(socket.AF_INET, ("127.0.0.1", 7003), self.l3)  # accepted as ::ffff:127.0.0.1
        # Five bytes that the accepting side never reads.
        c1.sendall(b"hello")
        wait_for(lambda: ioctl_int(s1, termios.FIONREAD) == 5, "the bytes in the receive queue")
        wait_for(lambda: ioctl_int(c1, termios.TIOCOUTQ) == 0, "the bytes to be acknowledged")
        # The side that closes first ends in TIME_WAIT.
        c4 = socket.create_connection(("127.0.0.1", 7002))
        s4, _ = self.l2.accept()
        c4.close()
        wait_for(lambda: s4.recv(16) == b"", "the end of the stream")
        s4.close()
        wait_for(lambda: table_states("/proc/net/tcp") == ["01", "01", "01", "06", "0A", "0A"],
                 "the IPv4 table to settle")
        wait_for(lambda: table_states("/proc/net/tcp6") == ["01", "01", "01", "0A", "0A"],
                 "the IPv6 table to settle")

    def listener(self, family, address, port):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1 if address == "::1" else 0)
        s.bind((address, port))
        s.listen(8)
        self.keep.append(s)
        return s

    def pair(self, family, address, listener):
        client = socket.socket(family, socket.SOCK_STREAM)
        client.connect(address)
        server, _ = listener.accept()
        self.keep += [client, server]
        return client, server


def tcpstatewatch_counts(sockets):
    instances = ["lo4#127.0.0.1", "p7001#7001", "to7001##127.0.0.1:7001", "wild#0.0.0.0", "v6lo#0.0.0.1",
                 "pair#127.0.0.1#7001", "excl###127.0.0.1", "lx#127.0.0.1##7001",
                 "all#127.0.0.1#7001,7003#7003", "none#ANY"]
    expected = [
        "0:Overall|6 0 0 0 0 1 0 0 0 4 0 0 5 ",
        "1:lo4|4 0 0 0 0 1 0 0 0 1 0 0 5 ",      # local 127.0.0.1, also ::ffff:127.0.0.1
        "2:p7001|1 0 0 0 0 0 0 0 0 1 0 0 5 ",    # the listener and the side with the unread bytes
        "3:to7001|1 0 0 0 0 0 0 0 0 0 0 0 0 ",
        "4:wild|0 0 0 0 0 0 0 0 0 2 0 0 0 ",     # 0.0.0.0 and ::
        "5:v6lo|2 0 0 0 0 0 0 0 0 1 0 0 0 ",     # ::1 ends in the word of 0.0.0.1
        "6:pair|1 0 0 0 0 0 0 0 0 0 0 0 0 ",
        "7:excl|2 0 0 0 0 0 0 0 0 3 0 0 0 ",
        "8:lx|3 0 0 0 0 1 0 0 0 0 0 0 0 ",
        "9:all|2 0 0 0 0 0 0 0 0 0 0 0 0 ",
        "10:none|0 0 0 0 0 0 0 0 0 0 0 0 0 ",
    ]
    with TempDir("tsw_kernel_") as tmp:
        marker_dir = tmp.join("logs", "running_tests")
        os.makedirs(marker_dir)
        marker = os.path.join(marker_dir, "4")
        open(marker, "w").close()
        prog = Program([TCPSTATEWATCH, "-t", "4", "-p", tmp.path, "-i", "1", "-c", "!".join(instances)])
        try:
            got = prog.read_lines(len(expected))
            check(got == expected, "\n".join(f"{g!r} expected {e!r}" for g, e in zip(got, expected) if g != e))
            os.unlink(marker)
            check(prog.wait() == 0, f"status {prog.proc.returncode}")
            check(prog.stderr() == b"", f"stderr {prog.stderr()!r}")
        finally:
            prog.close()


def portpresence_list(sockets):
    entries = "127.0.0.1:7001:a,127.0.0.1:7002:b,127.0.0.1:7003:c,127.0.0.1:7004:d,10.0.0.6:7001:e,127.0.0.1:7005:f"
    prog = Program([PORTPRESENCE, "-i", "1", "-p", entries])
    try:
        first = ["0:a|1", "1:b|1", "2:c|1", "3:d|0", "4:e|0", "5:f|0"]
        got = prog.read_lines(6)
        check(got == first, f"{got}")
        prog.pause(first)
        sockets.l2.close()
        prog.resume()
        expect_next_batch(prog, first, ["0:a|1", "1:b|0", "2:c|1", "3:d|0", "4:e|0", "5:f|0"])
    finally:
        prog.close()


def portpresence_any(sockets):
    prog = Program([PORTPRESENCE, "-i", "1", "-p", "any"])
    try:
        lines = prog.read_lines(4)
        seen = [tuple(int(x) for x in line.replace("|", ":").split(":")) for line in lines]
        check([port for _, port, _ in seen] == [7001, 7002, 7003, 7004], f"ports {lines}")
        check(all(data == 1 for _, _, data in seen), f"presence {lines}")
        ids = {port: ident for ident, port, _ in seen}
        # The IPv4 table is read first, so its ports are seen first.
        check(sorted((ids[7001], ids[7002])) == [1, 2] and sorted((ids[7003], ids[7004])) == [3, 4], f"ids {lines}")
    finally:
        prog.close()


def main():
    if os.environ.get(IN_NAMESPACE) != "1":
        require_root_and_programs()
        env = dict(os.environ, **{IN_NAMESPACE: "1"})
        os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    sockets = Sockets()
    # The list case closes the listener on 7002, so it comes last.
    cases = []
    for case in (tcpstatewatch_counts, portpresence_any, portpresence_list):
        def bound(case=case):
            case(sockets)
        bound.__name__ = case.__name__
        cases.append(bound)
    run_cases(cases)


if __name__ == "__main__":
    main()
