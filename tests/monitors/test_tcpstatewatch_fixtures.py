"""tcpstatewatch, the unmodified program, against fixture tables: each run
has a private mount namespace in which a fixture folder stands over its
/proc/net. The fixture is rewritten between intervals while the program is
stopped; the running-test marker file ends it with status 0."""

import os
import re

from monharness import (TCPSTATEWATCH, V4_HEADER, V6_HEADER, Program, TempDir, check, expect_next_batch,
                        require_root_and_programs, run_cases, run_to_end, v4_line, v6_any, v6_line, v6_mapped,
                        with_fixture_proc, write_table)

ZEROS = "0 0 0 0 0 0 0 0 0 0 0 0 0 "


class Setup:
    """A fixture folder (the tables) and a monitor home with a marker for test run 5."""

    def __init__(self, tmp, v4=None, v6=None):
        self.net = tmp.join("net")
        os.makedirs(self.net)
        self.home = tmp.join("home")
        os.makedirs(os.path.join(self.home, "logs", "running_tests"))
        self.marker = os.path.join(self.home, "logs", "running_tests", "5")
        open(self.marker, "w").close()
        if v4 is not None:
            write_table(os.path.join(self.net, "tcp"), v4)
        if v6 is not None:
            write_table(os.path.join(self.net, "tcp6"), v6)

    def start(self, *options, env=None):
        argv = [TCPSTATEWATCH, "-t", "5", "-p", self.home] + list(options)
        return Program(with_fixture_proc(self.net, argv), env=env)

    def end_by_marker(self, prog, lines_per_interval):
        """Removes the marker: the program ends with status 0 at its next
        interval, having written nothing but whole intervals."""
        os.unlink(self.marker)
        check(prog.wait() == 0, f"status {prog.proc.returncode}, stderr {prog.stderr()!r}")
        rest = prog.rest().decode().splitlines()
        check(len(rest) % lines_per_interval == 0, f"a partial interval after the marker: {rest}")
        return rest


def intervals_rewritten_between_passes():
    v4 = (V4_HEADER
          + v4_line(0, "0100007F:0050", "00000000:0000", "0A", rx="00000003")
          + v4_line(1, "0100007F:0050", "0100007F:9C40", "01", tx="00000010", rx="00000020")
          + v4_line(2, "0500000A:9C40", "0900000A:1538", "01"))
    v6 = (V6_HEADER
          + v6_line(0, v6_any("0016"), v6_any("0000"), "0A")
          + v6_line(1, v6_mapped("0100007F", "0050"), v6_mapped("0100007F", "A000"), "08", rx="00000001"))
    with TempDir("tsw_fixture_") as tmp:
        setup = Setup(tmp, v4, v6)
        prog = setup.start("-i", "2", "-d", "2", "-c", "web#127.0.0.1:80!db##10.0.0.9:5432!ex###0.0.0.0,127.0.0.1")
        try:
            first = [
                "0:Overall|2 0 0 0 0 0 0 1 0 2 0 16 36 ",
                "1:web|1 0 0 0 0 0 0 1 0 1 0 16 36 ",
                "2:db|1 0 0 0 0 0 0 0 0 0 0 0 0 ",
                "3:ex|1 0 0 0 0 0 0 0 0 0 0 0 0 ",
            ]
            got = prog.read_lines(4)
            check(got == first, f"first interval {got}")

            prog.pause(first)
            full = v4_line(1, "0100007F:0050", "0100007F:9C40", "01", tx="00000001")
            write_table(os.path.join(setup.net, "tcp"),
                        V4_HEADER
                        + "no colon here\n"
                        + full[:full.index(":") + 45] + "\n"                   # ends inside the queues
                        + full
                        + "x" * (1 << 21) + v4_line(9, "0100007F:0050", "0100007F:9C49", "01")  # over-long
                        + v4_line(3, "0100007F:0050", "0100007F:9C41", "06"))
            write_table(os.path.join(setup.net, "tcp6"), V6_HEADER)
            prog.resume()
            second = [
                "0:Overall|1 0 0 0 0 1 0 0 0 0 0 1 0 ",
                "1:web|1 0 0 0 0 1 0 0 0 0 0 1 0 ",
                "2:db|" + ZEROS,
                "3:ex|" + ZEROS,
            ]
            expect_next_batch(prog, first, second)
            rest = setup.end_by_marker(prog, 4)
            check(all(line == second[i % 4] for i, line in enumerate(rest)), f"after the change: {rest}")
            check(prog.stderr() == b"", f"stderr {prog.stderr()!r}")

            # Debug level 2: records of masks 0xF and 0xF0, none of 0xF00.
            with open(os.path.join(setup.home, "logs", "tcpstatewatch.logs")) as f:
                log = f.read()
            head = r"\n\d\d/\d\d/\d\d \d\d:\d\d:\d\d\|monitors/linux/tcpstatewatch\|\d+\|"
            check(re.search(head + r"main\|TCP States count started for Linux 64 bit\.", log), "start record")
            check(re.search(head + r"get_and_show_data\|Obtained data \[no colon here\] without colon\. Hence "
                                   r"continue\.\.\.", log), "no-colon record")
            check(re.search(head + r"isTestOver\|Test is over\.", log), "test-over record")
            check(re.search(head + r"main\|Test is over\. TCP States count stopped for Linux 64 bit\.$", log),
                  "the last record ends the log")
            check("data_buf = [" not in log and "save_ip_port() function end" not in log, "0xF00 records written")
        finally:
            prog.close()


def one_table_left_out():
    v4 = V4_HEADER + v4_line(0, "0100007F:0050", "00000000:0000", "0A")
    v6 = V6_HEADER + v6_line(0, v6_any("0016"), v6_any("0000"), "01", tx="00000002")
    for tables, expected in (((v4, None), "0:Overall|0 0 0 0 0 0 0 0 0 1 0 0 0 "),
                             ((None, v6), "0:Overall|1 0 0 0 0 0 0 0 0 0 0 2 0 ")):
        with TempDir("tsw_fixture_") as tmp:
            setup = Setup(tmp, *tables)
            prog = setup.start("-i", "1")
            try:
                got = prog.read_line()
                check(got == expected, f"{got!r} instead of {expected!r}")
                setup.end_by_marker(prog, 1)
                check(prog.stderr() == b"", f"stderr {prog.stderr()!r}")
            finally:
                prog.close()


def no_table_at_all():
    with TempDir("tsw_fixture_") as tmp:
        setup = Setup(tmp)
        status, out, err = run_to_end(with_fixture_proc(setup.net, [TCPSTATEWATCH, "-t", "5", "-p", setup.home]))
        check(status == 255, f"status {status}")
        check(out == b"Event:1.0:Critical|Error in opening /proc/net/tcp and /proc/net/tcp6 files. "
                     b"Monitor data will not be available\n", f"stdout {out!r}")
        check(err == b"", f"stderr {err!r}")


def queue_field_that_is_not_hex():
    v4 = V4_HEADER + v4_line(0, "0100007F:0050", "0100007F:9C40", "01", tx="0000001G", rx="00000001")
    with TempDir("tsw_fixture_") as tmp:
        setup = Setup(tmp, v4, V6_HEADER)
        prog = setup.start("-i", "1")
        try:
            got = prog.read_lines(2)
            check(got == [" Invalid Hexadecimal Number ", "0:Overall|1 0 0 0 0 0 0 0 0 0 0 16 1 "], f"{got}")
            setup.end_by_marker(prog, 2)
        finally:
            prog.close()


def marker_already_gone_at_start():
    with TempDir("tsw_fixture_") as tmp:
        setup = Setup(tmp, V4_HEADER, V6_HEADER)
        os.unlink(setup.marker)
        status, out, err = run_to_end(with_fixture_proc(setup.net, [TCPSTATEWATCH, "-t", "5", "-p", setup.home]))
        check((status, out, err) == (0, b"", b""), f"{(status, out, err)}")


def marker_from_the_environment_with_a_partition():
    with TempDir("tsw_fixture_") as tmp:
        setup = Setup(tmp, V4_HEADER, V6_HEADER)
        marker = os.path.join(setup.home, "logs", "running_tests", "7_3")
        open(marker, "w").close()
        argv = [TCPSTATEWATCH, "-P", "3", "-i", "1"]
        prog = Program(with_fixture_proc(setup.net, argv),
                       env={"MON_TEST_RUN": "7", "QRV_MON_HOME": setup.home})
        try:
            check(prog.read_line() == "0:Overall|" + ZEROS, "first interval")
            os.unlink(marker)
            check(prog.wait() == 0, f"status {prog.proc.returncode}")
        finally:
            prog.close()


if __name__ == "__main__":
    require_root_and_programs()
    run_cases([intervals_rewritten_between_passes, one_table_left_out, no_table_at_all, queue_field_that_is_not_hex,
               marker_already_gone_at_start, marker_from_the_environment_with_a_partition])
