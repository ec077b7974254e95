"""relaypoke.exe under wine against a loopback line server that records exactly
the bytes it receives: the commands it sends, what it prints, and how it ends."""
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wineharness as wh  # noqa: E402
from wineharness import CLOSE, HALF_CLOSE, LineServer  # noqa: E402

REPLY = b"Message from server: "
EOF_LINE = b"EOF\n"

# Typed line (as piped in) and the command that must reach the server for it.
WHITESPACE_CASES = [
    (b"  get   status\t\n", b"getstatus"),
    (b"a b\n", b"ab"),
    (b"\n", b""),
    (b" \t\f\r  \n", b""),
    (b"x\ty\fz\r\n", b"xyz"),                        # CR LF line end
    (b"\x0bvertical\x0btab stays\n", b"\x0bvertical\x0btabstays"),
    (b"100% %s %d %n %%\n", b"100%%s%d%n%%"),         # percent signs are plain bytes
    (b"caf\xc3\xa9 \xc2\xa0x\x85\n", b"caf\xc3\xa9\xc2\xa0x\x85"),  # only ASCII whitespace goes
    (b"nul\x00 and\x1a ctrl-z\n", b"nul\x00and\x1actrl-z"),       # binary input, no text mode
    (b"L" * 10000 + b" long\n", b"L" * 10000 + b"long"),          # longer than any read buffer
]


def host_line(host, port):
    return b"host and port %s:%d\n" % (host.encode(), port)


class Relaypoke(unittest.TestCase):
    def relay(self, input_bytes, script=(), family=socket.AF_INET, host=None, port_text="%d",
              **kwargs):
        """Runs relaypoke against a fresh line server; returns (run, server).
        port_text formats the server's port into the port argument."""
        with LineServer(family, script) as server:
            if host is None:
                host = "[::1]" if family == socket.AF_INET6 else "127.0.0.1"
            run = wh.run(wh.RELAYPOKE, [host, port_text % server.port], input_bytes, **kwargs)
        return run, server

    def assertEnded(self, run, stdout):
        self.assertEqual(run.stdout, stdout, run)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stderr, b"", run)

    def assertConnectFailed(self, run, address):
        """The "host and port" line, then one line with the connect error."""
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stderr, b"", run)
        head = b"host and port " + address + b"\n"
        self.assertTrue(run.stdout.startswith(head), run)
        error = run.stdout[len(head):]
        self.assertRegex(error, rb"^connect " + address.replace(b"[", rb"\[").replace(b"]", rb"\]")
                         + rb": [^\r\n]+\n$")

    def test_usage_line_and_status_for_a_wrong_argument_count(self):
        usage = b"Usage: " + wh.windows_path(wh.RELAYPOKE).encode() + b" Host Port\n"
        for args in ([], ["127.0.0.1"], ["127.0.0.1", "7000", "extra"]):
            with self.subTest(args=args):
                self.assertEnded(wh.run(wh.RELAYPOKE, args), usage)

    def test_each_line_is_sent_without_whitespace_and_each_reply_printed_as_read(self):
        typed = b"".join(line for line, _ in WHITESPACE_CASES) + b"tail  end"
        sent = [command for _, command in WHITESPACE_CASES] + [b"tailend"]
        replies = [b"reply %d: 50%% %%s %%d\tdone\n" % (i + 1) for i in range(len(sent))]
        replies[-2] = b"R" * 10000 + b"\r\n"  # a long reply, its CR kept
        run, server = self.relay(typed, replies)
        self.assertEqual(server.received, b"".join(c + b"\n" for c in sent))
        self.assertEqual(server.connections, 1)
        # The partial last line is sent after the end of input is reported.
        printed = b"".join(REPLY + r for r in replies[:-1]) + EOF_LINE + REPLY + replies[-1]
        self.assertEnded(run, host_line("127.0.0.1", server.port) + printed)

    def test_end_of_input(self):
        cases = [
            # (what, input bytes, bytes sent, printed after the host line)
            ("empty input", None, b"", EOF_LINE),
            ("partial line only", b"a b", b"ab\n", EOF_LINE + REPLY + b"ok 1\n"),
            ("lines, then end", b"one\ntwo\n", b"one\ntwo\n",
             REPLY + b"ok 1\n" + REPLY + b"ok 2\n" + EOF_LINE),
        ]
        for what, data, sent, printed in cases:
            with self.subTest(what):
                run, server = self.relay(data)
                self.assertEqual(server.received, sent)
                self.assertEnded(run, host_line("127.0.0.1", server.port) + printed)

    def test_no_standard_input_at_all_ends_with_the_read_error(self):
        run, server = self.relay(None, close_stdin=True)
        self.assertEqual(server.received, b"")
        self.assertEqual(run.returncode, 0, run)
        lines = run.stdout.split(b"\n")
        self.assertEqual(len(lines), 3, run)  # host line, error line, nothing after the last "\n"
        self.assertEqual(lines[0] + b"\n", host_line("127.0.0.1", server.port))
        self.assertNotIn(b"\r", lines[1])
        self.assertTrue(lines[1], run)
        self.assertEqual(lines[2], b"", run)

    def test_a_peer_that_closes_gives_empty_replies_until_the_input_ends(self):
        cases = [
            ("peer stops sending after a reply without newline",
             [b"first\n", (b"last", HALF_CLOSE)], b"one\ntwo\nthree\nfour\n",
             REPLY + b"first\n" + REPLY + b"last" + REPLY + REPLY + EOF_LINE),
            ("peer closes the connection",
             [(b"first\n", CLOSE)], b"one\ntwo\nthree\n",
             REPLY + b"first\n" + REPLY + REPLY + EOF_LINE),
        ]
        for what, script, typed, printed in cases:
            with self.subTest(what):
                run, server = self.relay(typed, script)
                self.assertEnded(run, host_line("127.0.0.1", server.port) + printed)
                if script[-1][-1] == HALF_CLOSE:
                    self.assertEqual(server.received, typed)  # sending goes on
                else:
                    self.assertTrue(server.received.startswith(b"one\n"), server.received)

    def test_reply_lines_that_arrive_together_are_printed_one_per_command(self):
        run, server = self.relay(b"1\n2\n3\n", [b"a\nb\n", b"c\n", b"d\n"])
        self.assertEqual(server.received, b"1\n2\n3\n")
        self.assertEnded(run, host_line("127.0.0.1", server.port)
                         + REPLY + b"a\n" + REPLY + b"b\n" + REPLY + b"c\n" + EOF_LINE)

    def test_a_port_number_with_leading_zeros_names_the_same_port(self):
        for port_text in ("0%d", "00000%d"):
            with self.subTest(port_text):
                run, server = self.relay(b"x\n", port_text=port_text)
                self.assertEqual(server.received, b"x\n")
                self.assertEnded(run, b"host and port 127.0.0.1:" + (port_text % server.port).encode()
                                 + b"\n" + REPLY + b"ok 1\n" + EOF_LINE)

    def test_connect_errors_are_printed_and_end_with_status_0(self):
        # A bound socket that does not listen refuses connections.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            port = closed.getsockname()[1]
            for host, port_text in (("127.0.0.1", str(port)), ("127.0.0.1", "99999"), ("127.0.0.1", "00065536"),
                                    ("[127.0.0.1", "80"), ("127.0.0.1", "")):
                with self.subTest(host=host, port=port_text):
                    run = wh.run(wh.RELAYPOKE, [host, port_text], b"never sent\n")
                    self.assertConnectFailed(run, ("%s:%s" % (host, port_text)).encode())

    @unittest.skipUnless(wh.ipv6_loopback(), "no IPv6 loopback on this machine")
    def test_an_ipv6_address_connects_only_in_brackets(self):
        with LineServer(socket.AF_INET6) as server:
            run = wh.run(wh.RELAYPOKE, ["::1", str(server.port)], b"ping\n")
        self.assertConnectFailed(run, b"::1:%d" % server.port)
        self.assertEqual(server.connections, 0)

        run, server = self.relay(b"ping pong\n", family=socket.AF_INET6)
        self.assertEqual(server.received, b"pingpong\n")
        self.assertEnded(run, host_line("[::1]", server.port) + REPLY + b"ok 1\n" + EOF_LINE)


if __name__ == "__main__":
    wh.main()
