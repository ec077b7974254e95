"""Exception values within the stop-time budget. Every value read is a VM
operation at a global safepoint; the JVM's own safepoint log must show that
in every four-second window those operations stopped the application for at
most 5% of it plus the longest single read among them, however slow a read
turns out, and so in every window ten times as long as the longest read
(where one read can outlast four seconds, the window of four seconds cannot
show an overspend), while records with values keep coming:
- with threads throwing as fast as they can and every capture switch on;
- with reads slow on purpose: a thread running long counted loops compiled
  without safepoint polls makes each read wait for its safepoint.
Values go as deep as the event's reads allow: a frame 12 deep has its values
when the frames above it took fewer reads than the event may make.
A burst of simultaneous exceptions keeps its values: they wait for each
other's reads, and whatever is left out is told, for its true reason: the
budget spent (never while the logs show it had room) or the turn kept by
other stops for the whole wait. A check of
a likely lock owner that waits long for its thread (a loop without safepoint
polls) stops only that thread: it leaves the budget to the value reads that
follow, and the trace log never states more stop time than the safepoint log
shows.
A busy machine can keep a scenario from happening: reads so slow that
paying them back fills the run (too few records with values by the
deadline), reads so long against the run that no window can show an
overspend, no owner check meeting the loop in its loop (the JVM's handshake
log says). What ran is still checked; then the test skips and says which."""
import bisect
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import jvmharness  # noqa: E402
import exceptionworkload as ew  # noqa: E402

decode = ew.exception_record.decode

# The budget's share of wall time, and the window it must hold over.
SHARE = 0.05
WINDOW_NS = 4 * 1000 * 1000 * 1000
# The share holds with one read beyond it, however long: over windows of
# this many times the longest read it still bounds the reads to a small part
# of the time (here 15%), which a budget that lets reads run back to back
# oversteps, when one read outlasts the window of WINDOW_NS (in which a
# 4-s read alone would allow 4 s of reads).
WIDEN = 10
# The VM operation of JVMTI GetLocalInt/Long/Float/Double/Object, as the
# safepoint log of JDK 17 and of JDK 25 names it.
VALUE_READ_OPERATIONS = ("GetOrSetLocal",)

# JDK 17: ... Safepoint "GetOrSetLocal", Time since last: N ns, Reaching
# safepoint: N ns, Cleanup: N ns, At safepoint: N ns, Total: N ns
# JDK 25: ... Safepoint "GetOrSetLocal", Time since last: N ns, Reaching
# safepoint: N ns, At safepoint: N ns, Leaving safepoint: N ns, Total: N ns
_SAFEPOINT = re.compile(r'^\[(\d+)ns\].*Safepoint "([^"]+)".*Total: (\d+) ns')


def safepoint_flag(path, clock="uptimenanos"):
    """The safepoint log to path, each line stamped by the clock named:
    uptimenanos (the VM's uptime) or timenanos (System.nanoTime, the clock
    of the scenarios' own stamps and of the agent's budget)."""
    return "-Xlog:safepoint=info:file=%s:%s" % (path, clock)


def safepoints(path):
    """(end in ns of uptime, operation, total stop in ns) of each safepoint;
    the total runs from the request to the end, the time to reach the
    safepoint included."""
    out = []
    with open(path) as f:
        for line in f:
            m = _SAFEPOINT.match(line)
            if m:
                out.append((int(m.group(1)), m.group(2), int(m.group(3))))
    return out


# JDK 17 and 25: ... Handshake "GetOwnedMonitorInfo", Targeted threads: 1,
# Executed by requesting thread: N, Total completion time: N ns
_HANDSHAKE = re.compile(r'Handshake "([^"]+)", Targeted threads: (\d+),.*Total completion time: '
                        r'(\d+) ns')
# The handshakes of JVMTI GetOwnedMonitorInfo on another thread, the agent's
# check of one likely owner (the escape barrier's comes first where escape
# analysis may have removed locks).
OWNER_CHECK_HANDSHAKES = ("GetOwnedMonitorInfo", "EscapeBarrierSuspendOne")
# A one-thread stop longer than this waited for its thread's safepoint poll
# (the agent's bound for a slow one).
SLOW_ONE_THREAD_NS = 100 * 1000 * 1000


def handshake_flag(path):
    """The handshake log to path."""
    return "-Xlog:handshake=info:file=%s" % path


def handshakes(path):
    """(operation, targeted threads, total time in ns) of each handshake."""
    out = []
    with open(path) as f:
        for line in f:
            m = _HANDSHAKE.search(line)
            if m:
                out.append((m.group(1), int(m.group(2)), int(m.group(3))))
    return out


def value_reads(path):
    """(start, end) in ns of uptime of each value read, in order."""
    return sorted((end - ns, end) for end, op, ns in safepoints(path)
                  if op in VALUE_READ_OPERATIONS)


def worst_window(reads, window=WINDOW_NS):
    """The window of `window` ns over which the value reads stopped the VM the
    most beyond the budget's share plus the longest read in it: (excess in ns,
    stop in it, longest read in it, window start, the most stop time in any
    window). Windows are tried starting
    at each read's start and ending at each read's end, where the stop time
    within a window peaks; a read partly in the window counts with its part."""
    starts = [s for s, _ in reads]
    ends = [e for _, e in reads]
    lengths = [e - s for s, e in reads]
    worst, most = None, 0
    for ws in sorted(set(starts + [e - window for _, e in reads])):
        we = ws + window
        first = bisect.bisect_right(ends, ws)
        last = bisect.bisect_left(starts, we)
        if first >= last:
            continue
        stop = sum(min(e, we) - max(s, ws) for s, e in reads[first:last])
        longest = max(lengths[first:last])
        most = max(most, stop)
        excess = stop - (SHARE * window + longest)
        if worst is None or excess > worst[0]:
            worst = (excess, stop, longest, ws)
    return worst + (most,)


# The budget's rule for value reads (docs/performance.md), where they are the only stops
# of the run: each read is charged from call to return when it ends, to a
# debt paid back at 40 ms a second; a read starts while the debt, the time
# the read holding the turn has run so far and what the read needs fit its
# ceiling. What a read needs is the mean of the recent reads' charges
# (a running mean over about eight, from 50 us, taken as at most a quarter
# of the 40 ms burst), twice that for a frame below the top; the ceiling is
# three quarters of the burst, the whole burst for the further reads of a
# top frame. A read waits for the turn at most 100 ms while there is room.
PAYBACK_PER_NS = 0.04
BURST_NS = 40 * 1000 * 1000
FIRST_ESTIMATE_NS = 50 * 1000
TURN_WAIT_NS = 100 * 1000 * 1000


def span_union(spans):
    """The (start, end) spans merged where they overlap, in order."""
    merged = []
    for a, b in sorted(spans):
        if merged and a <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], b)
        else:
            merged.append([a, b])
    return merged


def widest_turns(reads, throws):
    """For each value read (start, end) of the safepoint log, in order, the
    longest its turn of the budget can have lasted, as (from, to): the
    agent's time for a read (call to return, all it is charged) holds the
    budget's one turn, so it lies after the read before and before the read
    after; and within the throw that made it, where every read lies within
    one of the given throws (start, end) on the log's clock. None for a
    read outside them all."""
    runs = span_union(throws)
    firsts = [a for a, _ in runs]
    widest = []
    for k, (s, e) in enumerate(reads):
        i = bisect.bisect_right(firsts, s) - 1
        if i < 0 or e > runs[i][1]:
            return None
        before = reads[k - 1][1] if k else runs[i][0]
        after = reads[k + 1][0] if k + 1 < len(reads) else runs[i][1]
        widest.append((max(before, runs[i][0]), min(after, runs[i][1])))
    return widest


def most_owed(turns, t):
    """The most the budget can have owed at t (its debt and the time the
    read holding the turn had run), and the most a read can have needed
    then (twice the estimate, as a frame below the top needs), were each
    read charged its widest turn."""
    paid_at, mean = 0.0, float(FIRST_ESTIMATE_NS)
    for since, until in turns:
        if since >= t:
            break
        # A turn that may still run at t may also have ended by then.
        end = min(until, t)
        charged = end - since
        paid_at = max(paid_at, end) + charged / PAYBACK_PER_NS
        mean = max(mean, mean + (charged - mean) / 8) if end < until else mean + (charged - mean) / 8
    return max(0.0, paid_at - t) * PAYBACK_PER_NS, 2 * min(mean, BURST_NS / 4)


def room_throughout(turns, start, end, owed_besides=lambda t: 0.0):
    """The most the budget can have owed and a read needed at any time from
    start to end, with owed_besides(t) (a falling bound of what other stops
    owed) added; below three quarters of the burst (the lowest ceiling of a
    value read) the budget had room for any read all along."""
    points = {start, end}
    for since, until in turns:
        points.update(x for x in (since, until) if start <= x <= end)
    return max(sum(most_owed(turns, t)) + owed_besides(t) for t in points)


# How much more than the safepoint log shows the agent may charge a read on a
# busy machine: it charges from call to return, and the calling thread waits
# to be scheduled on either side of the safepoint.
CALL_SLACK_NS = 50 * 1000 * 1000

# The lowest ceiling of a value read: three quarters of the burst.
LOWEST_CEILING_NS = BURST_NS * 3 // 4


def windows_for(reads):
    """The window lengths the share is checked over: WINDOW_NS, and WIDEN
    times the longest read where that is longer."""
    return sorted({WINDOW_NS, max(WINDOW_NS, WIDEN * max(e - s for s, e in reads))})


def can_show_overspend(reads):
    """Whether a window of the checked lengths, within the span of the reads,
    can hold more than its bound at all: otherwise even reads back to back
    over the whole span stay within it and the check cannot fail."""
    span = reads[-1][1] - reads[0][0]
    longest = max(e - s for s, e in reads)
    return any(min(w, span) > SHARE * w + longest for w in windows_for(reads))


class StopTimeBudget(jvmharness.JvmTestCase):
    def assertWithinShare(self, log):
        """Every window of the safepoint log, of WINDOW_NS and of WIDEN times
        the longest read, holds value reads of at most the budget's share
        plus the longest read in it; returns the reads, and a message when
        the reads were so long against their span that no window could show
        an overspend (None when one could)."""
        reads = value_reads(log)
        self.assertTrue(reads, "no value read in the safepoint log: %s" %
                        sorted({s[1] for s in safepoints(log)}))
        lengths = [e - s for s, e in reads]
        for window in windows_for(reads):
            excess, stop, longest, start, most = worst_window(reads, window)
            sys.stderr.write("%d value reads, longest %.1f ms, %.1f ms in all; the %.1f s window "
                             "nearest its bound: %.1f ms of reads, its longest %.1f ms; at most "
                             "%.1f ms in one window\n" %
                             (len(reads), max(lengths) / 1e6, sum(lengths) / 1e6, window / 1e9,
                              stop / 1e6, longest / 1e6, most / 1e6))
            self.assertLessEqual(excess, 0, "value reads stopped the VM for %.1f ms in the %.1f s "
                                 "from %.3f s of uptime, more than %.0f%% plus its longest read "
                                 "(%.1f ms; %d reads in all)" %
                                 (stop / 1e6, window / 1e9, start / 1e9, SHARE * 100,
                                  longest / 1e6, len(reads)))
        if can_show_overspend(reads):
            return reads, None
        return reads, ("the longest value read took %.1f s, the reads spanned %.1f s: no window "
                       "of %s s could hold more than %.0f%% of it plus that read, so the share "
                       "was not checked" % (max(lengths) / 1e9, (reads[-1][1] - reads[0][0]) / 1e9,
                                            " or ".join("%.1f" % (w / 1e9)
                                                        for w in windows_for(reads)),
                                            SHARE * 100))

    def test_value_reads_stay_within_the_budget_under_load(self):
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        log = os.path.join(tmp, "safepoint.log")
        # 5 s of load, and on until a record with all its top frame's values
        # came (a slow read holds values back for seconds).
        r, out = ew.run(self, ["load", 8, 5000, 240000], timeout=400, tmp=tmp,
                        flags=(safepoint_flag(log),))
        _, unchecked = self.assertWithinShare(log)

        # Records keep coming, most without values, some with them.
        thrown = int(out.results["load-thrown"])
        records = int(out.results["load-records"])
        with_values = int(out.results["load-with-values"])
        self.assertGreater(records, 0)
        self.assertLessEqual(records, thrown)
        self.assertGreater(with_values, 0)
        fall = "tressel.exceptions.ExceptionWorkload$Deep.fall(ExceptionWorkload.java:"
        sample = decode(ew.unescape(out.results["load-sample"]))
        self.assertTrue(all(f.head.startswith(fall) for f in sample[:14]))
        self.assertEqual([(i.name, i.value) for i in sample[0].args], [("n", "0"), ("text", "t")])
        # A record without values still has every frame, with its name and line.
        if "load-bare" in out.results:
            bare = decode(ew.unescape(out.results["load-bare"]))
            self.assertEqual([f.head for f in bare[:15]], [f.head for f in sample[:15]])
            self.assertEqual([f.head for f in bare if f.args or f.locals], [])
        # What the budget left out is said in the trace log, at most once a second.
        warned = [cols for cols in r.trace_records()
                  if cols[8] == "warn" and cols[9].startswith(ew.BUDGET_SPENT)]
        if with_values < records:
            self.assertTrue(warned)
        seconds = -(-int(out.results["load-millis"]) // 1000)
        self.assertLessEqual(len(warned), seconds + 2)
        if unchecked:
            self.skipTest(unchecked)

    def test_slow_reads_stay_within_the_share_and_values_still_come(self):
        # A thread in long counted loops without safepoint polls: each read
        # waits for the loop it meets to end (hundreds of ms, seconds on a
        # busy machine). The scenario runs at least 12 s (three disjoint
        # windows) and until three records with values in their top frame
        # came, within a generous deadline.
        wanted = 3
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        log = os.path.join(tmp, "safepoint.log")
        r, out = ew.run(self, ["slowreads", 8, 12000, wanted, 240000, 100000000], timeout=400,
                        tmp=tmp, flags=(safepoint_flag(log), "-XX:-UseCountedLoopSafepoints",
                                        "-XX:LoopStripMiningIter=0"))
        reads, unchecked = self.assertWithinShare(log)
        sys.stderr.write("%s ms, %s thrown, %s records, %s with values\n" % tuple(
            out.results["slow-" + k] for k in ("millis", "thrown", "records", "with-values")))
        # What the budget left out is said in the trace log.
        self.assertTrue([cols for cols in r.trace_records()
                         if cols[8] == "warn" and cols[9].startswith(ew.BUDGET_SPENT)])
        # Values keep coming: each read is paid back at 40 ms a second before
        # the next first read starts, so reads of seconds (a busy machine
        # keeps the looping thread from its loop's end) let only a few
        # records get values by the deadline. Fewer than wanted is the load's
        # doing only where the reads that ran, each with its payback, kept
        # the budget busy for nearly the whole run; otherwise it held values
        # back while it had room.
        with_values = int(out.results["slow-with-values"])
        millis = int(out.results["slow-millis"])
        if with_values < wanted:
            busy = sum((e - s) + (e - s + CALL_SLACK_NS) / PAYBACK_PER_NS for s, e in reads)
            self.assertGreaterEqual(
                busy, 0.9 * millis * 1e6,
                "only %d records with values in %.1f s, while the %d value reads (%.1f ms in "
                "all), paid back at %.0f ms a second, kept the budget busy for %.1f s of it: "
                "values were held back while the budget had room"
                % (with_values, millis / 1e3, len(reads), sum(e - s for s, e in reads) / 1e6,
                   PAYBACK_PER_NS * 1e3, busy / 1e9))
            self.skipTest("the load made the value reads so slow (%d reads, %.1f ms in all, the "
                          "longest %.1f ms) that paying them back kept the budget busy for "
                          "%.1f s of the %.1f s run: only %d of %d wanted records got values"
                          % (len(reads), sum(e - s for s, e in reads) / 1e6,
                             max(e - s for s, e in reads) / 1e6, busy / 1e9, millis / 1e3,
                             with_values, wanted))
        if unchecked:
            self.skipTest(unchecked)

    def test_a_burst_loses_values_only_for_the_budget_and_tells_each_loss(self):
        # 3 rounds of 8 threads released together, each throwing once from
        # two frames down, 2 s apart. Every record goes out with its frames;
        # a record without its top frame's values was left out by the
        # budget and the trace log says so, with its reason. The reason is
        # true: the budget spent (never while the logs show it had room for
        # any read) or the turn kept by other stops for the whole 100 ms
        # wait. Under load (a busy machine makes every read slow to start
        # and to return, and the agent charges a read from call to return)
        # the budget may leave values out, and it still tells each.
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        log = os.path.join(tmp, "safepoint.log")
        r, out = ew.run(self, ["burst", 8, 3, 2000], options=ew.with_debug("vxHome={home}"),
                        flags=(safepoint_flag(log, "timenanos"),), timeout=400, tmp=tmp)
        threads = ["burst-%d-%d" % (rnd, t) for rnd in range(3) for t in range(8)]
        # When each thread's throw began and when it was caught: its event,
        # its reads and what it left out lie in between.
        spans = {k[len("span-"):]: tuple(int(x) for x in v.split())
                 for k, v in out.results.items() if k.startswith("span-")}
        self.assertEqual(sorted(spans), sorted(threads))
        got = {c.thread: c for c in out.captured if c.thread.startswith("burst-")}
        self.assertEqual(sorted(got), sorted(threads))
        bare = []
        for name, c in sorted(got.items()):
            top = decode(c.record)[0]
            self.assertTrue(top.head.startswith(
                "tressel.exceptions.ExceptionWorkload$Burst.top("), top.head)
            rnd = name.split("-")[1]
            if ([(i.name, i.value) for i in top.args] != [("round", rnd), ("who", name)] or
                    [i.name for i in top.locals] != ["wide", "both"]):
                bare.append(name)
        reasons = ew.left_out_reasons(r)
        reads = value_reads(log)
        turns = widest_turns(reads, spans.values())
        self.assertIsNotNone(turns, "a value read outside the burst's throws")
        lost = sorted(t for t in reasons if t.startswith("burst-"))
        sys.stderr.write("burst: %d of 24 records without their top frame's values, %d throws "
                         "left values out (%s); %d value reads, %.1f ms in all, longest %.1f ms\n"
                         % (len(bare), len(lost), ", ".join(
                             "%s: %s in %.1f ms" % (t, reasons[t], (spans[t][1] - spans[t][0]) / 1e6)
                             for t in lost),
                            len(reads), sum(e - s for s, e in reads) / 1e6,
                            max([e - s for s, e in reads] + [0]) / 1e6))
        self.assertEqual([t for t in bare if t not in reasons], [],
                         "records without their top frame's values and no line saying why")

        # Each loss for its true reason.
        wrong = []
        for name in lost:
            why = reasons[name]
            start, end = spans[name]
            if why != ew.SPENT_REASON and "turn" not in why:
                wrong.append("%s: an unknown reason (%s)" % (name, why))
                continue
            if "turn" in why and end - start >= TURN_WAIT_NS:
                continue  # the turn kept past a whole wait, the budget with room
            owed = room_throughout(turns, start, end)
            if owed <= LOWEST_CEILING_NS:
                wrong.append("%s: left out (%s) after %.1f ms while the budget had room for any "
                             "read all along (at most %.1f ms owed and needed, against %d ms)" %
                             (name, why, (end - start) / 1e6, owed / 1e6,
                              LOWEST_CEILING_NS // 10**6))
            elif "turn" in why:
                wrong.append("%s: left out for the turn (%s) after %.1f ms, before the %d ms "
                             "wait was over" % (name, why, (end - start) / 1e6,
                                                TURN_WAIT_NS // 10**6))
        if wrong:
            self.fail("values left out while the budget had room, or for the turn before the "
                      "wait was over:\n" + "\n".join(wrong))

        # Every loss told at the default level, the counts adding up to the
        # losses of each reason.
        told = ew.values_left_out_told(r)
        self.assertEqual([line for line, n in told if n is None or n[0] != n[1] + n[2]], [],
                         "warn lines without the counts that add up")
        every = [why for _, why in ew.left_out_lines(r)]
        spent = every.count(ew.SPENT_REASON)
        self.assertEqual((sum(n[1] for _, n in told), sum(n[2] for _, n in told)),
                         (spent, len(every) - spent),
                         "the warn lines' counts (budget spent, turn kept) are not the exceptions "
                         "that lost values for each reason: %s" % [line for line, _ in told])

    def test_a_slow_owner_check_leaves_the_budget_to_the_value_reads(self):
        # A lock's likely owner runs a loop of about 1.9 s without safepoint
        # polls when the next thread contends: the check of it waits for the
        # loop. It stopped nothing but that thread, so it leaves the budget to
        # the 20 exceptions thrown 250 ms apart 3 s afterwards (by then the
        # lock phase's stops, charged as the budget charges them, are paid
        # back; a check charged its whole wait would keep the budget spent
        # for some 45 s): the first of them gets its values, and the others
        # lose values only where their own reads left the budget no room
        # (under load the agent charges each read from call to return). The
        # trace log never states more stop time of the whole application
        # than the JVM's safepoint log shows, and says the check was slow.
        stated_re = re.compile(r"stops of the whole application not yet paid back: (\d+) ms|"
                               r"stopped the application for (\d+) ms")
        throws = 20
        tmp = tempfile.mkdtemp(prefix="tressel-jvm-")
        log = os.path.join(tmp, "safepoint.log")
        shakes = os.path.join(tmp, "handshake.log")
        r = self.run_java("tressel.exceptions.SlowHint",
                          args=["report.json", "stacks.txt", 1900, throws, 250, 3000],
                          options="vxHome={home},logLevel=4", tmp=tmp, timeout=400,
                          jvm_flags=ew.OPENS + (safepoint_flag(log, "timenanos"),
                                                handshake_flag(shakes),
                                                "-XX:-UseCountedLoopSafepoints",
                                                "-XX:LoopStripMiningIter=0"))
        self.assertCleanExit(r)
        out = ew.Output(r.stdout)
        self.assertTrue(out.done, r.stdout + r.stderr)
        self.assertEqual(out.results["stop"], "1")
        stops = safepoints(log)
        reads = value_reads(log)
        shown = sum(ns for _, _, ns in stops) / 1e6
        for cols in r.trace_records():
            m = stated_re.search(cols[9]) if cols[8] == "warn" else None
            if m:
                ms = int(m.group(1) or m.group(2))
                # The agent times a read from call to return: a little more
                # than the safepoint itself.
                self.assertLessEqual(ms, shown + 1 + 0.2 * len(reads),
                                     "the trace log states %d ms of stops, the safepoint "
                                     "log shows %.1f ms in all: %s" % (ms, shown, cols[9]))
        got = [c for c in out.captured if c.thread == "hint-thrower"]
        self.assertEqual(len(got), throws)
        spans = [tuple(int(x) for x in out.results["span-%d" % i].split()) for i in range(throws)]
        frames = [decode(c.record) for c in got]
        bare = [i for i, f in enumerate(frames) if not f[0].args or not f[0].locals]
        sys.stderr.write("loop %s ms, contender waited %s ms, %s of %s records with "
                         "values (without: %s), longest safepoint %.1f ms\n" % (
                             out.results["loop-ms"], out.results["contender-ms"],
                             out.results["with-values"], out.results["records"], bare,
                             max([ns for _, _, ns in stops] + [0]) / 1e6))
        # Whether an owner check met the looper in its loop, as the JVM's
        # handshake log shows it: on a busy machine the check can come before
        # the loop or after it, or the loop can still run code with polls
        # (the compiler kept from it). Where one did, the agent says so.
        waited = [ns for op, targets, ns in handshakes(shakes)
                  if op in OWNER_CHECK_HANDSHAKES and targets == 1 and ns > SLOW_ONE_THREAD_NS]
        said = [cols for cols in r.trace_records() if cols[8] == "Debug" and
                "for its thread to reach a safepoint poll" in cols[9]]
        if waited:
            self.assertTrue(said, "no owner check said it waited for the looping thread, while "
                            "the JVM's handshake log shows one of %.1f ms" % (max(waited) / 1e6))
        for f in frames:
            self.assertTrue(f[0].head.startswith(
                "tressel.exceptions.ExceptionWorkload$Burst.top("), f[0].head)
        # The first throw makes its first read: the budget owes the lock
        # phase nothing by then.
        self.assertTrue(frames[0][0].args or frames[0][0].locals,
                        "the first exception 3 s after the slow owner check got no value: "
                        "the budget was still spent")

        # The others lose their top frame's values only where the budget had
        # no room: the first read found at most three quarters of the burst
        # owed, paid back from then on; the reads add what their widest
        # turns can have been charged.
        turns = widest_turns(reads, spans)
        self.assertIsNotNone(turns, "a value read outside the thrower's throws")

        def before(t):
            return max(0.0, LOWEST_CEILING_NS - PAYBACK_PER_NS * (t - spans[0][1]))

        wrong = []
        for i in bare:
            start, end = spans[i]
            owed = room_throughout(turns, start, end, before)
            if owed <= LOWEST_CEILING_NS:
                wrong.append("exception %d: without its top frame's values after %.1f ms while "
                             "the budget had room for any read all along (at most %.1f ms owed "
                             "and needed, against %d ms)" % (i, (end - start) / 1e6, owed / 1e6,
                                                              LOWEST_CEILING_NS // 10**6))
        if wrong:
            self.fail("values left out while the budget had room:\n" + "\n".join(wrong))

        # Every loss told, for the budget (one thread reads, so no other stop
        # holds the turn), the warn lines' counts adding up.
        every = [why for _, why in ew.left_out_lines(r)]
        self.assertEqual([why for why in every if why != ew.SPENT_REASON], [],
                         "values left out for another reason than the budget spent")
        self.assertGreaterEqual(len(every), len(bare),
                                "records without their top frame's values and no line saying why")
        told = ew.values_left_out_told(r)
        self.assertEqual([line for line, n in told if n is None or n[0] != n[1] + n[2]], [],
                         "warn lines without the counts that add up")
        self.assertEqual((sum(n[1] for _, n in told), sum(n[2] for _, n in told)),
                         (len(every), 0),
                         "the warn lines' counts are not the exceptions that lost values: %s"
                         % [line for line, _ in told])
        if not said:
            # What ran is checked above, but without the slow check it shows
            # little.
            self.skipTest("no owner check met the looping thread in its loop (the JVM's "
                          "handshake log shows none of its checks waiting more than %d ms): the "
                          "load kept the scenario from happening" % (SLOW_ONE_THREAD_NS // 10**6))

    def test_a_frame_twelve_deep_gets_its_values(self):
        # The quiet throw before the load: 14 frames of Deep.fall, each with
        # two arguments and two locals; the twelve above frame 12 take 50
        # reads, well within the event's 100.
        def check(_, out):
            got = [c for c in out.captured if c.thread == "quiet"]
            self.assertEqual(len(got), 1)
            frames = decode(got[0].record)
            for depth in (11, 12, 13):
                f = frames[depth]
                self.assertTrue(f.head.startswith("tressel.exceptions.ExceptionWorkload$Deep.fall("))
                self.assertEqual([(i.name, i.value) for i in f.args],
                                 [("n", str(depth)), ("text", "t")])
                self.assertEqual([(i.name, i.value) for i in f.locals],
                                 [("half", "%.6f" % (depth / 2.0)), ("mine", "t%d" % depth)])

        ew.run_with_values(self, ["load", 1, 0], check, ["quiet"])


if __name__ == "__main__":
    jvmharness.main()
