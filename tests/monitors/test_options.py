"""Command lines and instance definitions of both monitors: usage errors,
rejected lists, the reserved instance name and malformed entries, with their
texts and exit statuses. Runs in a private network namespace whose loopback
is down, so the tables are empty and every data line is known."""

import os
import sys

from monharness import (PORTPRESENCE, PP_USAGE, TCPSTATEWATCH, TSW_USAGE, Program, TempDir, check,
                        require_root_and_programs, run_cases, run_to_end)

IN_NAMESPACE = "MONITORS_TEST_IN_NETNS"
ZEROS = "0 0 0 0 0 0 0 0 0 0 0 0 0 "


def expect_end(argv, status, out, err=None, env=None):
    got_status, got_out, got_err = run_to_end(argv, env=env)
    check(got_status == status, f"{argv[1:]}: status {got_status}, stdout {got_out!r}, stderr {got_err!r}")
    check(got_out == out, f"{argv[1:]}: stdout {got_out!r}")
    if err is not None:
        check(got_err == err, f"{argv[1:]}: stderr {got_err!r}")
    return got_err


def first_lines(argv, count, env=None):
    prog = Program(argv, env=env)
    try:
        return prog.read_lines(count)
    finally:
        prog.close()


# ---------------------------------------------------------------- tcpstatewatch

def tsw_usage_errors():
    usage = b"Event:1.0:Critical|Invalid argument.\n" + TSW_USAGE
    err = expect_end([TCPSTATEWATCH, "-x"], 1, usage)
    check(b"invalid option" in err, f"the parser's own diagnostic: {err!r}")
    err = expect_end([TCPSTATEWATCH, "-t", "3", "-i"], 1, usage)
    check(b"requires an argument" in err, f"the parser's own diagnostic: {err!r}")


def tsw_repeated_c():
    expect_end([TCPSTATEWATCH, "-c", "a", "-c", "b"], 1, b"", b"Error: cflag occur more than once\n")


def tsw_reserved_name_in_any_case():
    for definitions in ("Overall", "web#80!OVERALL", "overall#1.2.3.4", "oVeRaLl###5"):
        expect_end([TCPSTATEWATCH, "-c", definitions], 255, b"",
                   b"Overall can't give as instance name.Hence,exiting\n")


def tsw_malformed_entries_are_reported_and_never_match():
    with TempDir("tsw_options_") as tmp:
        # Test run 9 has no marker: the program ends at its first interval, before any data line.
        expect_end([TCPSTATEWATCH, "-t", "9", "-p", tmp.path, "-c", "a#1.2.3:80,host:80##1.2.3.4:80:1,1.2.3.4:,0"],
                   0, b"", b"Invalid given IP FormatError: Invalid format.\nError: Invalid format.\n")


def tsw_data_lines_without_and_with_instances():
    got = first_lines([TCPSTATEWATCH, "-i", "1", "stray", "arguments"], 1)
    check(got == ["0:Overall|" + ZEROS], f"{got}")
    got = first_lines([TCPSTATEWATCH, "-i", "1", "-c", "b#80!a#ANY#443!c"], 4)
    check(got == ["0:Overall|" + ZEROS, "1:b|" + ZEROS, "2:a|" + ZEROS, "3:c|" + ZEROS], f"{got}")


def tsw_debug_log_needs_a_home_and_a_level():
    with TempDir("tsw_options_") as tmp:
        os.makedirs(tmp.join("logs"))
        # No home at all: no debug log, said on standard error; the program runs on.
        err = expect_end([TCPSTATEWATCH, "-d", "1", "-t", "9"], 0, b"")
        check(b"no monitor home" in err, f"stderr {err!r}")
        # Levels other than 1 to 4: no debug log.
        for level in ("0", "7"):
            expect_end([TCPSTATEWATCH, "-d", level, "-t", "9", "-p", tmp.path], 0, b"", b"")
            check(os.listdir(tmp.join("logs")) == [], f"-d {level} made a log")
        # The home from QRV_MON_HOME serves the debug log too.
        expect_end([TCPSTATEWATCH, "-d", "1", "-t", "9"], 0, b"", b"", env={"QRV_MON_HOME": tmp.path})
        with open(tmp.join("logs", "tcpstatewatch.logs")) as f:
            log = f.read()
        check("|main|Test is over. TCP States count stopped for Linux 64 bit." in log, f"log {log!r}")
        # The start-up record shows the interval the loop waits: MON_FREQUENCY
        # in milliseconds when -i is not given.
        expect_end([TCPSTATEWATCH, "-d", "3", "-t", "9"], 0, b"", b"",
                   env={"QRV_MON_HOME": tmp.path, "MON_FREQUENCY": "7000"})
        with open(tmp.join("logs", "tcpstatewatch.logs")) as f:
            log = f.read()
        check("|init_mon|interval = [7], test_run = [9]," in log, f"log {log!r}")
        # A home too long for the path: debug logging is off, nothing overflows.
        err = expect_end([TCPSTATEWATCH, "-d", "4", "-t", "9", "-p", tmp.path + "/" + "h" * 5000], 0, b"")
        check(b"File name too long" in err, f"stderr {err!r}")


def debug_logs_never_follow_a_link():
    """A link in a debug log's place, to a missing or to an existing file,
    turns debug logging off and leaves the target as it was; a log that is
    created gets the bits 0644 under the process's mask (here 0)."""
    previous_mask = os.umask(0)
    try:
        for existing_target in (False, True):
            with TempDir("monitor_debug_link_") as tmp:
                os.makedirs(tmp.join("logs"))
                target = tmp.join("elsewhere")
                if existing_target:
                    with open(target, "w") as f:
                        f.write("kept\n")
                tsw_log = tmp.join("logs", "tcpstatewatch.logs")
                pp_log = tmp.join("logs", "portpresence_debug.log")
                os.symlink(target, tsw_log)
                os.symlink(target, pp_log)

                err = expect_end([TCPSTATEWATCH, "-d", "4", "-t", "9", "-p", tmp.path], 0, b"")
                check(err == (f"error: unable to open debug log file '{tsw_log}', [system exception-(40)] = "
                              f"Too many levels of symbolic links\n").encode(), f"stderr {err!r}")
                got = first_lines([PORTPRESENCE, "-d", "-i", "1", "-p", "127.0.0.1:80:a"], 3,
                                  env={"QRV_MON_HOME": tmp.path})
                check(got == ["Event:1.0:Critical|Error in opening debug file debug. Continuing without debug.",
                              "0:a|0", "0:a|0"], f"portpresence runs on without debug: {got}")

                for link in (tsw_log, pp_log):
                    check(os.path.islink(link), f"{link} was replaced")
                if existing_target:
                    with open(target) as f:
                        check(f.read() == "kept\n", "the link's target was written")
                else:
                    check(not os.path.lexists(target), "the link's target was created")

        with TempDir("monitor_debug_mode_") as tmp:
            os.makedirs(tmp.join("logs"))
            expect_end([TCPSTATEWATCH, "-d", "1", "-t", "9", "-p", tmp.path], 0, b"", b"")
            first_lines([PORTPRESENCE, "-d", "-i", "1", "-p", "127.0.0.1:80:a"], 1, env={"QRV_MON_HOME": tmp.path})
            for name in ("tcpstatewatch.logs", "portpresence_debug.log"):
                mode = os.stat(tmp.join("logs", name)).st_mode & 0o777
                check(mode == 0o644, f"{name} created with {mode:o}")
    finally:
        os.umask(previous_mask)


# ---------------------------------------------------------------- portpresence

def pp_usage_errors():
    mandatory = b"Event:1.0:Critical|-p is mandatory arguement.\n" + PP_USAGE
    invalid = b"Event:1.0:Critical|Invalid argument.\n" + PP_USAGE
    expect_end([PORTPRESENCE], 1, mandatory)
    expect_end([PORTPRESENCE, "-i", "5", "-d"], 1, mandatory)
    expect_end([PORTPRESENCE, "-p"], 1, invalid)
    expect_end([PORTPRESENCE, "-x", "-p", "any"], 1, invalid)
    expect_end([PORTPRESENCE, "-p", "any", "-i"], 1, invalid)


def pp_rejected_lists():
    expect_end([PORTPRESENCE, "-p", "web"], 1,
               b"Error: Invalid format input passed in -p option. Arguement passed is web\n"
               b"Event:1.0:Critical|Error: Invalid arguement passed\n" + PP_USAGE)
    expect_end([PORTPRESENCE, "-p", "host:80:x"], 0, b"", b"Error: Invalid format.\n")
    entries = ",".join(f"127.0.0.1:{1000 + i}:i{i}" for i in range(101))
    expect_end([PORTPRESENCE, "-p", entries], 0,
               b"Error: Given comma separated values 101 which is greater than maximum comma separated values "
               b"100.\n", b"")


def pp_hundred_entries_are_watched():
    entries = ",".join(f"127.0.0.1:{1000 + i}:i{i}" for i in range(100))
    got = first_lines([PORTPRESENCE, "-i", "1", "-p", entries], 100)
    check(got == [f"{i}:i{i}|0" for i in range(100)], f"{got[:3]}...")


def pp_entries_in_a_list():
    got = first_lines([PORTPRESENCE, "-i", "1", "-p", "127.0.0.1:80,web,127.0.0.1:81:x,1.2.3:80:y"], 4)
    check(got == ["Event:1.0:Critical|Error: Wrong Input format of IP:PORT:INSTANCE",
                  "Error: Invalid format input passed in -p option. Arguement passed is web",
                  "Event:1.0:Critical|Error: Wrong Input format of server ip",
                  "2:x|0"], f"{got}")
    got = first_lines([PORTPRESENCE, "-i", "1", "-p", "127.0.0.1:80:a", "-p", "1.2.3.4::81:b"], 1)
    check(got == ["0:b|0"], f"a later -p replaces an earlier one: {got}")


def pp_lists_that_give_no_data_line():
    """Passes go on (-i 0: no wait) but no data line is ever written."""
    for entries, out in ((",,,", b""),
                         ("127.0.0.1:80", b"Event:1.0:Critical|Error: Wrong Input format of IP:PORT:INSTANCE\n")):
        prog = Program([PORTPRESENCE, "-i", "0", "-p", entries])
        try:
            prog.wait_for_reads(50)
            prog.kill()
            got = prog.rest()
            check(got == out, f"-p {entries}: {got[:200]!r}")
        finally:
            prog.close()


def pp_debug_without_home_is_silent():
    got = first_lines([PORTPRESENCE, "-d", "-i", "1", "-p", "127.0.0.1:80:a"], 1)
    check(got == ["0:a|0"], f"{got}")


def main():
    if os.environ.get(IN_NAMESPACE) != "1":
        require_root_and_programs()
        env = dict(os.environ, **{IN_NAMESPACE: "1"})
        os.execvpe("unshare", ["unshare", "-n", sys.executable, os.path.abspath(__file__)], env)
    run_cases([tsw_usage_errors, tsw_repeated_c, tsw_reserved_name_in_any_case,
               tsw_malformed_entries_are_reported_and_never_match, tsw_data_lines_without_and_with_instances,
               tsw_debug_log_needs_a_home_and_a_level, debug_logs_never_follow_a_link, pp_usage_errors, pp_rejected_lists,
               pp_hundred_entries_are_watched, pp_entries_in_a_list, pp_lists_that_give_no_data_line,
               pp_debug_without_home_is_silent])


if __name__ == "__main__":
    main()
