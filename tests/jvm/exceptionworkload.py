"""Runs the exception capture scenarios (tressel.exceptions.ExceptionWorkload)
and reads back what they printed; builds the expected record texts."""
import os
import re
import sys
import time
import unittest

import jvmharness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo"))
import exception_record  # noqa: E402  (the record reader of the main job)

MAIN = "tressel.exceptions.ExceptionWorkload"
# The workload reads the ThreadLocal table by reflection to know the indexes.
OPENS = ("--add-opens", "java.base/java.lang=ALL-UNNAMED")


# The agent's bound on one event's value reads: frames get their values from
# the top of the stack down until this many reads are made.
VALUE_READS = 100


class Captured:
    def __init__(self, thread, cls, tag, record):
        self.thread = thread
        self.cls = cls
        self.tag = tag
        self.record = record


class Output:
    """What one scenario printed."""

    def __init__(self, stdout):
        self.enables = []
        self.stack = []
        self.tls = []
        self.captured = []
        self.results = {}
        self.foreign = []
        self.done = False
        for line in stdout.split("\n"):
            if line.startswith("ENABLE "):
                self.enables.append(int(line.split()[1]))
            elif line.startswith("STACK "):
                self.stack.append(line.split(" ", 2)[2])
            elif line.startswith("TL "):
                idx, kind = line.split()[1:3]
                self.tls.append((int(idx), kind))
            elif line.startswith("CAPTURED "):
                thread, cls, tag, record = line[len("CAPTURED "):].split("\t", 3)
                self.captured.append(Captured(thread, cls, tag, unescape(record)))
            elif line.startswith("RESULT "):
                _, key, value = line.split(" ", 2)
                self.results[key] = value
            elif line.startswith("FOREIGN "):
                self.foreign.append(line)
            elif line == "DONE":
                self.done = True

    def by_tag(self, tag):
        return [c for c in self.captured if c.tag == tag]


def unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] == "u":
            out.append(chr(int(text[i + 2:i + 6], 16)))
            i += 6
        elif c == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "t": "\t", "\\": "\\"}[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def run(case, args, options="vxHome={home}", flags=(), env=None, timeout=300, tmp=None):
    """Runs one scenario in the given test case; returns (JvmRun, Output)."""
    r = case.run_java(MAIN, args, options=options, jvm_flags=OPENS + tuple(flags), env=env,
                      timeout=timeout, tmp=tmp)
    case.assertCleanExit(r)
    out = Output(r.stdout)
    case.assertTrue(out.done, r.stdout + r.stderr)
    return r, out


# The warn line, at most one a second, saying that values were left out.
BUDGET_SPENT = "Exception values left out: "

# The Debug line (trace level 4) of each event whose values the stop-time
# budget left out, naming the thread that threw, and why.
LEFT_OUT = re.compile(r"Exception values of thread (.*) left out: (.*)$")
# The reason of a LEFT_OUT line when the budget had no room for the read.
SPENT_REASON = "the stop-time budget is spent"

# The warn line's counts: exceptions that lost values since the previous
# line, those with the budget spent and those with the turn kept.
VALUES_TOLD = re.compile(r"^Exception values left out: (\d+) exceptions since the last such line "
                         r"went without some values \((\d+) with the stop-time budget spent, "
                         r"(\d+) with other stops keeping the turn past")

# How long a check goes on running its scenario again while the budget keeps
# leaving the values out: far above any run, also on a busy machine.
VALUES_DEADLINE = 240


def with_debug(options):
    """Agent options with the trace level that writes the LEFT_OUT lines."""
    return options if "logLevel=" in options else options + ",logLevel=4"


def left_out(r):
    """Names of the threads whose events lost values to the stop-time budget
    in run r (a run at trace level 4)."""
    return set(left_out_reasons(r))


def left_out_reasons(r):
    """Thread name -> why its event's values were left out, in run r (a run
    at trace level 4)."""
    return dict(left_out_lines(r))


def left_out_lines(r):
    """(thread name, why) of each event whose values were left out, in run r
    (a run at trace level 4), in the order of the trace log."""
    return [(m.group(1), m.group(2)) for cols in r.trace_records() if cols[8] == "Debug"
            for m in [LEFT_OUT.match(cols[9])] if m]


def values_left_out_told(r):
    """The warn lines of run r that say values were left out, as (line,
    (exceptions, with the budget spent, with the turn kept)); the counts are
    None for a line that does not give them."""
    told = []
    for cols in r.trace_records():
        if cols[8] == "warn" and cols[9].startswith(BUDGET_SPENT):
            m = VALUES_TOLD.match(cols[9])
            told.append((cols[9], tuple(int(g) for g in m.groups()) if m else None))
    return told


def until_values(attempt, check, threads, when_cut=None, deadline=VALUES_DEADLINE,
                 cut_is_load=True):
    """Runs attempt() (a scenario at trace level 4, giving a tuple whose first
    item is the JvmRun) and check(*what it gave); returns what the passing run
    gave. A check that fails while the stop-time budget left out values of an
    event of one of `threads` (a machine busy with other work stretches every
    read, and the budget then stays spent for a while) tells nothing about
    the values: the scenario runs again, in a new VM with a budget of its own,
    after when_cut(*what it gave) checked the cut run. A check that fails with
    no values left out by the budget fails the test at once. When the
    deadline passes with every run cut, the load kept the scenario from
    happening: the test skips with a message that says so (unittest.SkipTest).
    A scenario that presses the budget on purpose, so that every run is cut,
    passes cut_is_load=False: there a check that keeps failing is a fault, and
    the deadline passing fails the test."""
    end = time.monotonic() + deadline
    runs = 0
    while True:
        got = attempt()
        runs += 1
        try:
            check(*got)
            return got
        except AssertionError as failed:
            cut = sorted(left_out(got[0]) & set(threads))
            if not cut:
                raise
            if when_cut:
                when_cut(*got)
            if time.monotonic() >= end:
                said = ("the stop-time budget left out values of %s in each of %d runs over %d s; "
                        "the last check said: %s" % (cut, runs, deadline, failed))
                if not cut_is_load:
                    raise AssertionError(said) from failed
                raise unittest.SkipTest("the load kept the scenario from happening: " + said)
            said = (str(failed).splitlines() or [""])[0]
            sys.stderr.write("run %d: the stop-time budget left out values of %s (the check said: "
                             "%s); running the scenario again\n" % (runs, cut, said[:160]))


def run_with_values(case, args, check, threads, options="vxHome={home}", when_cut=None, **kw):
    """until_values over ew.run of one scenario: check(r, out) holds in a run
    whose values the stop-time budget left in. Returns (JvmRun, Output)."""
    return until_values(lambda: run(case, args, options=with_debug(options), **kw), check, threads,
                        when_cut=when_cut)


# ---- expected texts (the record format) ----

COLON, COMMA, BLOCK = "%3A", "%2C", "!%23"


def esc(text):
    """A name or value as the record holds it: every "%" written as "%25"."""
    return text.replace("%", "%25")


def item(name, code, value):
    return esc(name) + COLON + str(code) + COLON + esc(value) + COMMA


def block(name, contents):
    return BLOCK + esc(name) + COLON + "10" + COLON + contents + BLOCK + COMMA


def null_block(name):
    return BLOCK + esc(name) + COLON + "10" + COLON + "NULL" + BLOCK + COMMA


def drop_last(text):
    return text[:-3] if len(text) > 3 else text


def entry(head, clvar="", args="", locs="", tls=""):
    return esc(head) + "%40%41" + clvar + "%42" + args + "%43" + locs + "%44" + tls


class Settings:
    """Capture settings of the profiler (agent options) and of the session."""

    def __init__(self, obj_type=3, obj_depth=1, st_depth=3, cls=True, args=True, locs=True,
                 tls=True):
        self.obj_type = obj_type
        self.obj_depth = obj_depth
        self.st_depth = st_depth
        self.cls = cls
        self.args = args
        self.locs = locs
        self.tls = tls

    def level(self, kind, position):
        return 0 if (self.obj_type & kind) and position < self.st_depth else 5

    def nests(self, level):
        return level < self.obj_depth


def holder_contents(s, position):
    nested = item("x", 4, "1") if s.nests(s.level(1, position)) else ""
    return nested + item("label", 7, "lbl")


def parse_frame(s, head, tls_entries):
    """Frame 0: Parser.parse(7, holder) of the workload's Worker thread."""
    clvar = ""
    if s.cls:
        clvar = item("count", 4, "3") + item("name", 7, "abc") + item("next", 10, "NULL")
        if s.nests(s.level(2, 0)):
            clvar += block("inner", item("x", 4, "1"))
        clvar = drop_last(clvar)
    args = ""
    if s.args:
        args = drop_last(item("a", 4, "7") + block("holder", holder_contents(s, 2)))
    locs = ""
    if s.locs:
        point = item("x", 4, "2") + item("y", 4, "3")
        if s.nests(s.level(1, 4)):
            point += item("x", 4, "1")
        locs = drop_last(item("big", 5, "5") + block("p", point) + null_block("txt") +
                         item("c", 1, "65") + item("flag", 0, "1") + item("d", 6, "2.500000") +
                         item("f", 9, "0.100000") + item("sb", 8, "sb%2Cval"))
    tls = ""
    if s.tls:
        for index, kind in sorted(tls_entries):
            if kind == "null":
                fields = item("value", 10, "NULL")
            elif kind == "counter":
                fields = item("hits", 4, "42") if s.nests(0 if s.obj_type & 4 else 5) else ""
            else:
                raise AssertionError("unexpected ThreadLocal entry " + kind)
            tls += BLOCK + "ThreadLocals" + str(index) + COLON + "10" + COLON + fields + BLOCK + COMMA
        tls = drop_last(tls)
    return entry(head, clvar, args, locs, tls)


def worker_frame(s, head):
    """Frame 1: Worker.run, at its call of parse; only its local holder is in scope."""
    locs = drop_last(block("holder", holder_contents(s, 1))) if s.locs else ""
    return entry(head, locs=locs)


def parse_record(s, out, depth=10):
    """The whole record of the Worker scenario, from the thrown exception's frames."""
    frames = [parse_frame(s, out.stack[0], out.tls), worker_frame(s, out.stack[1])]
    frames += [entry(head) for head in out.stack[2:]]
    return "%7C".join(frames[:depth])
