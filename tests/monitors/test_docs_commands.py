"""The monitor command lines of docs/monitors.md as they stand on the page:
each console block's command runs, unmodified, over the page's sample
/proc/net/tcp (a fixture bound over the program's /proc/net in a private mount
namespace, with an empty IPv6 table), and its first interval must be the lines
the page shows."""

import os
import re
import shlex

from monharness import (PORTPRESENCE, TCPSTATEWATCH, V6_HEADER, Program, TempDir, check,
                        require_root_and_programs, run_cases, with_fixture_proc, write_table)

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "docs",
                    "monitors.md")
PROGRAMS = {"tcpstatewatch": TCPSTATEWATCH, "portpresence": PORTPRESENCE}


def page_text():
    with open(PAGE, encoding="utf-8") as f:
        return f.read()


def sample_table():
    return re.search(r"^```proc-net-tcp\n(.*?)^```", page_text(), re.S | re.M).group(1)


def console_blocks():
    """(argv, expected lines) of every console block of the page."""
    blocks = []
    for block in re.findall(r"^```console\n(.*?)^```", page_text(), re.S | re.M):
        lines = block.split("\n")[:-1]
        check(lines[0].startswith("$ "), f"a console block without its command: {lines[0]!r}")
        argv = shlex.split(lines[0][2:])
        check(argv[0] in PROGRAMS, f"a command of no monitor: {argv[0]!r}")
        blocks.append(([PROGRAMS[argv[0]]] + argv[1:], lines[1:]))
    return blocks


def run_block(argv, expected):
    with TempDir("docs_monitors_") as tmp:
        net = tmp.join("net")
        os.makedirs(net)
        write_table(os.path.join(net, "tcp"), sample_table())
        write_table(os.path.join(net, "tcp6"), V6_HEADER)
        prog = Program(with_fixture_proc(net, argv))
        try:
            got = prog.read_lines(len(expected))
            check(got == expected, f"{argv}:\n" + "\n".join(f"{g!r} expected {e!r}"
                                                             for g, e in zip(got, expected)))
            return prog.stderr()
        finally:
            prog.close()


def every_command_gives_the_lines_shown():
    blocks = console_blocks()
    check(sorted(os.path.basename(argv[0]) for argv, _ in blocks)
          == ["portpresence", "portpresence", "tcpstatewatch"], f"the page's commands: {blocks}")
    for argv, expected in blocks:
        stderr = run_block(argv, expected)
        if os.path.basename(argv[0]) == "tcpstatewatch":
            # The refused entries of the example, in definition order, as the page says.
            check(stderr == b"Error: Invalid format.\nInvalid given IP Format", f"stderr {stderr!r}")
            check('"Error: Invalid format." and then "Invalid given IP Format"'
                  in " ".join(page_text().split()),
                  "the page no longer names the messages of the refused entries")
        else:
            check(stderr == b"", f"stderr {stderr!r}")


if __name__ == "__main__":
    require_root_and_programs()
    run_cases([every_command_gives_the_lines_shown])
