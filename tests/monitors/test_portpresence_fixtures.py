"""portpresence, the unmodified program, against fixture tables in a private
mount namespace; the fixture is rewritten between intervals while the program
is stopped, and the test ends the program itself (it never ends on its own)."""

import os

from monharness import (PORTPRESENCE, V4_HEADER, V6_HEADER, Program, TempDir, check, expect_next_batch,
                        require_root_and_programs, run_cases, run_to_end, v4_line, v6_any, v6_line, v6_mapped,
                        with_fixture_proc, write_table)

V4_OPEN_ERROR = "Event:1.0:Critical|Error in opening /proc/net/tcp file. Monitor data will not be available"
V6_OPEN_ERROR = "Event:1.0:Critical|Error in opening /proc/net/tcp6 file. Monitor data will not be available"


def fixture(tmp, v4=None, v6=None):
    net = tmp.join("net")
    os.makedirs(net, exist_ok=True)
    if v4 is not None:
        write_table(os.path.join(net, "tcp"), v4)
    if v6 is not None:
        write_table(os.path.join(net, "tcp6"), v6)
    return net


def list_mode_across_intervals():
    v4 = (V4_HEADER
          + v4_line(0, "00000000:1F90", "00000000:0000", "0A")                 # 0.0.0.0:8080
          + v4_line(1, "0100007F:0016", "0100007F:9C40", "01")                 # connected on 127.0.0.1:22
          + v4_line(2, "0600000A:0050", "00000000:0000", "0A"))                # 10.0.0.6:80
    v6 = V6_HEADER + v6_line(0, v6_mapped("0100007F", "01BB"), v6_any("0000"), "0A")  # ::ffff:127.0.0.1:443
    with TempDir("pp_fixture_") as tmp:
        net = fixture(tmp, v4, v6)
        prog = Program(with_fixture_proc(net, [PORTPRESENCE, "-i", "1", "-p",
                                               "127.0.0.1:8080:web,127.0.0.1:22:ssh,127.0.0.1:80:http,"
                                               "127.0.0.1:443:tls,10.0.0.6:80:inner"]))
        try:
            first = ["0:web|1", "1:ssh|0", "2:http|0", "3:tls|1", "4:inner|1"]
            got = prog.read_lines(5)
            check(got == first, f"first interval {got}")
            prog.pause(first)
            write_table(os.path.join(net, "tcp"),
                        V4_HEADER + v4_line(0, "0100007F:0016", "00000000:0000", "0A") + "short:line\n")
            # The IPv6 wildcard on port 80 marks only the first entry still missing (http), not inner.
            write_table(os.path.join(net, "tcp6"), V6_HEADER + v6_line(0, v6_any("0050"), v6_any("0000"), "0A"))
            prog.resume()
            expect_next_batch(prog, first, ["0:web|0", "1:ssh|1", "2:http|1", "3:tls|0", "4:inner|0"])
            check(prog.stderr() == b"", f"stderr {prog.stderr()!r}")
        finally:
            prog.close()


def any_mode_keeps_ids():
    v4 = (V4_HEADER
          + v4_line(0, "00000000:0050", "00000000:0000", "0A")
          + v4_line(1, "0100007F:0016", "00000000:0000", "0A")
          + v4_line(2, "0100007F:1F90", "0100007F:9C40", "01"))
    with TempDir("pp_fixture_") as tmp:
        net = fixture(tmp, v4, V6_HEADER)
        prog = Program(with_fixture_proc(net, [PORTPRESENCE, "-i", "1", "-p", "any"]))
        try:
            first = ["2:22|1", "1:80|1"]
            got = prog.read_lines(2)
            check(got == first, f"first interval {got}")
            prog.pause(first)
            write_table(os.path.join(net, "tcp"), V4_HEADER + v4_line(1, "0100007F:0016", "00000000:0000", "0A"))
            write_table(os.path.join(net, "tcp6"), V6_HEADER + v6_line(0, v6_any("1F90"), v6_any("0000"), "0A"))
            prog.resume()
            expect_next_batch(prog, first, ["2:22|1", "1:80|0", "3:8080|1"])
        finally:
            prog.close()


def one_table_left_out():
    v4 = V4_HEADER + v4_line(0, "00000000:0050", "00000000:0000", "0A")
    v6 = V6_HEADER + v6_line(0, v6_any("0050"), v6_any("0000"), "0A")
    for tables, event in (((v4, None), V6_OPEN_ERROR), ((None, v6), V4_OPEN_ERROR)):
        with TempDir("pp_fixture_") as tmp:
            net = fixture(tmp, *tables)
            prog = Program(with_fixture_proc(net, [PORTPRESENCE, "-i", "1", "-p", "127.0.0.1:80:web"]))
            try:
                got = prog.read_lines(3)
                check(got == [event, "0:web|1", "0:web|1"], f"{got}")
            finally:
                prog.close()


def no_table_at_all():
    with TempDir("pp_fixture_") as tmp:
        net = fixture(tmp)
        status, out, err = run_to_end(with_fixture_proc(net, [PORTPRESENCE, "-p", "any"]))
        check(status == 255, f"status {status}")
        check(out.decode().splitlines() == [V4_OPEN_ERROR, V6_OPEN_ERROR], f"stdout {out!r}")
        check(err == b"", f"stderr {err!r}")


def list_errors_end_after_the_tables_open():
    """List errors come after start-up, so a missing table is reported first."""
    with TempDir("pp_fixture_") as tmp:
        net = fixture(tmp, V4_HEADER)
        status, out, err = run_to_end(with_fixture_proc(net, [PORTPRESENCE, "-p", "host:80:x"]))
        check((status, out, err) == (0, (V6_OPEN_ERROR + "\n").encode(), b"Error: Invalid format.\n"),
              f"{(status, out, err)}")


def debug_file_under_the_home():
    with TempDir("pp_fixture_") as tmp:
        net = fixture(tmp, V4_HEADER + v4_line(0, "00000000:0050", "00000000:0000", "0A"), V6_HEADER)
        home = tmp.join("home")
        os.makedirs(os.path.join(home, "logs"))
        prog = Program(with_fixture_proc(net, [PORTPRESENCE, "-d", "-i", "1", "-p", "any"]),
                       env={"QRV_MON_HOME": home})
        try:
            check(prog.read_line() == "1:80|1", "data line")
            check(os.path.exists(os.path.join(home, "logs", "portpresence_debug.log")), "debug file made")
        finally:
            prog.close()


if __name__ == "__main__":
    require_root_and_programs()
    run_cases([list_mode_across_intervals, any_mode_keeps_ids, one_table_left_out, no_table_at_all,
               list_errors_end_after_the_tables_open, debug_file_under_the_home])
