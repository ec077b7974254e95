"""The connection metrics native in a real JVM: loopback connections opened by
the Java workload come back as "count:rtt:bw" text, a port without connections
gives null, and no request changes the process's descriptor count.

As root the JVM runs in a private network namespace (loopback only, brought
up here), where every count is exact; otherwise the cases that count every
connection of the host are left out.
"""
import ctypes
import fcntl
import os
import re
import shutil
import socket
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
MS_BIND = 4096
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


def enter_private_net():
    """Moves this process (and the JVMs it starts) into a new network
    namespace with lo up; name lookups beyond /etc/hosts go to a resolver on
    that loopback, which refuses at once. False when not possible."""
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh22x", b"lo", 0)
        flags = struct.unpack("16sh22x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sh22x", b"lo", flags | IFF_UP))
    if libc.unshare(CLONE_NEWNS) == 0 and libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0:
        fd, path = tempfile.mkstemp(prefix="tressel-resolv-")
        os.write(fd, b"nameserver 127.0.0.1\n")
        os.close(fd)
        libc.mount(path.encode(), b"/etc/resolv.conf", None, MS_BIND, None)
        os.unlink(path)
    return True


PRIVATE_NET = enter_private_net()
METRICS = re.compile(r"^(\d+):(\d+):(\d+)$")


class ConnectionMetrics(jvmharness.JvmTestCase):
    @classmethod
    def setUpClass(cls):
        run = jvmharness.run_java("tressel.scenarios.ConnectionMetrics")
        cls.jvm = run
        cls.cases = {}
        cls.concurrent = None
        for line in run.stdout.splitlines():
            if line.startswith("CASE "):
                name, result, same = line[5:].split("|")
                cls.cases[name] = (None if result == "null" else result, same == "true")
            elif line.startswith("CONCURRENT "):
                cls.concurrent = int(line.split()[1])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.jvm.tmp, ignore_errors=True)

    def metrics(self, name):
        self.assertIn(name, self.cases, self.jvm.stdout + self.jvm.stderr)
        result, same = self.cases[name]
        self.assertTrue(same, "%s changed the descriptor count" % name)
        if result is None:
            return None
        m = METRICS.match(result)
        self.assertIsNotNone(m, "%s gave %r" % (name, result))
        count, rtt, bw = (int(g) for g in m.groups())
        self.assertGreater(rtt, 0, result)
        self.assertGreater(bw, 0, result)
        return count

    def test_vm_ends_cleanly(self):
        self.assertCleanExit(self.jvm)
        self.assertTrue(self.jvm.stdout.startswith("Starting Java Native Agent \n"), self.jvm.stdout)

    def test_clients_of_the_workload_are_counted(self):
        for name in ("by-address", "by-name", "null-host"):
            with self.subTest(name):
                self.assertEqual(self.metrics(name), 4)
        self.assertEqual(self.metrics("ipv6-null-host"), 2)

    def test_no_connection_gives_null(self):
        for name in ("unused-port", "listener-only", "ipv6-text", "empty-host", "above-port-range"):
            with self.subTest(name):
                self.assertIsNone(self.metrics(name))

    def test_every_port(self):
        count = self.metrics("address-any-port")
        everything = self.metrics("null-host-negative-port")
        if not PRIVATE_NET:
            self.assertGreaterEqual(count, 8)
            self.skipTest("exact counts need root for a private network namespace")
        # Both ends of the four IPv4 connections; with the two IPv6 ones, twelve.
        self.assertEqual(count, 8)
        self.assertEqual(everything, 12)

    def test_concurrent_callers_get_their_own_result(self):
        self.assertEqual(self.concurrent, 0, self.jvm.stdout)


class StuckNameLookup(jvmharness.JvmTestCase):
    """A request by host name whose lookup waits at a name server that does
    not answer (the scenario holds the query) holds up no request by address."""

    def test_request_by_address_beside_a_stuck_lookup(self):
        if not PRIVATE_NET:
            self.skipTest("needs root for a private network namespace and port 53")
        fd, resolv = tempfile.mkstemp(prefix="tressel-resolv-")
        # The resolver's longest wait: the lookup still waits whenever the
        # request by address returns, however busy the machine.
        os.write(fd, b"nameserver 127.0.0.53\noptions timeout:30 attempts:2\n")
        os.close(fd)
        self.addCleanup(os.unlink, resolv)
        # The JVM in a mount namespace of its own with that resolv.conf (a
        # file bind-mounted there before and removed since is taken away
        # first: nothing can be mounted on it).
        prefix = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                  'while umount -l /etc/resolv.conf 2>/dev/null; do :; done; '
                  'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv]
        run = self.run_java("tressel.scenarios.StuckNameLookup", args=["127.0.0.53"],
                            prefix=prefix)
        self.assertCleanExit(run)
        out = dict(line.split(" ", 1) for line in run.stdout.splitlines() if " " in line)
        self.assertNotIn("NAMED_ASKED_NO_ONE", out, run.stdout)
        self.assertRegex(out.get("ALONE", ""), r"^2:\d+:\d+$", run.stdout)
        self.assertEqual(out.get("BESIDE"), out["ALONE"], run.stdout)
        self.assertEqual(out.get("NAMED_STILL_WAITING"), "true",
                         "the request by name ended before the one by address returned\n"
                         + run.stdout)
        self.assertEqual(out.get("NAMED"), out["ALONE"],
                         "the lookup ended before it was answered\n" + run.stdout)


if __name__ == "__main__":
    jvmharness.main()
