#!/usr/bin/env python3
"""Lock profiler overhead against no agent, the JDK's flight recorder and the floor.

Reproduce (after building into ./build):
    python3 bench/lock_contention.py --build build [--rounds 3] [--millis 2000] \
        [--threads 8,32,256,1000]

Each round runs, one after the other, the same contention workload (threads
synchronizing on two shared locks; "short" holds of a few nanoseconds,
"long" holds of a few microseconds, and "ring", short holds taken in turn
by the threads of a lock, each waiting for its turn and handing it on with
notifyAll, so that the monitor events lie on the path of every pass) in these configurations: no agent; agent
loaded with no session; lock session in the summary stage; lock session in
the detail stage with the hot locks chosen; flight recorder with
jdk.JavaMonitorEnter and jdk.JavaMonitorWait at threshold 0 with stack
traces; and the floor agent (bench/lockfloor.cpp) in its summary and detail
forms, which makes on the same events only the calls each event of that
stage must make (event time, start slot, getClass/getName, hash code, thread
information; in the detail form also the stack and the monitor's owner).
Rounds alternate the configurations so drifts of the machine hit all alike.
Printed per hold kind and thread count: median throughput, its ratio to no
agent and to the flight-recorder run, contended entries per second, the
workers' CPU time per operation (their event callbacks included), the
agent's summary and detail stages against the floor of the same stage (the
target is 1.1x of the floor's cost: a throughput ratio of at least 0.909),
and the detail stage against the summary stage (the target: at least 0.4 of
its throughput, whatever the number of threads; the owner searches of the
detail stage stay within the agent's stop-time budget). A configuration
that gets no operation through prints 0 and its ratios "-".
Throughput under contention also follows how often threads meet: work that
slows the events can thin the contention out and raise it, so read it
beside the contended entries and the CPU time per operation.

--lib runs another build of the agent; --baseline LIB adds the
configurations "base-summary" and "base-detail" run with another build (an
older one, for a before and after in the same rounds); --java another JVM;
--modes a subset of the configurations.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

MODES = ["none", "idle", "summary", "detail", "jfr", "floor-summary", "floor-detail"]


def run_once(java, lib, floor, baseline, classes, mode, hold, threads, millis, tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, "logs"), exist_ok=True)
    cmd = [java, "-cp", classes]
    if mode.startswith("base-"):
        mode = mode[len("base-"):]
        lib = baseline
    if mode in ("idle", "summary", "detail"):
        cmd.insert(1, "-agentpath:%s=vxHome=%s,logLevel=1,features=mutexprofiling" % (lib, home))
    elif mode.startswith("floor-"):
        cmd.insert(1, "-agentpath:%s=%s" % (floor, mode[len("floor-"):]))
    cmd += ["tressel.bench.LockBench", mode, hold, str(threads), str(millis),
            os.path.join(tmp, "stacks.txt"), os.path.join(tmp, "report.json")]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600, cwd=tmp)
    if out.returncode != 0:
        sys.exit("run failed (%s %s):\n%s%s" % (mode, hold, out.stdout, out.stderr))
    vals = dict(re.findall(r"^(OPS|CONTENDED|MILLIS|CPU) (\d+)$", out.stdout, re.M))
    secs = int(vals["MILLIS"]) / 1000.0
    return (int(vals["OPS"]) / secs, int(vals["CONTENDED"]) / secs,
            int(vals["CPU"]) / max(1, int(vals["OPS"])))


def ratio(values, num, den):
    """values[num] / values[den] to three places, or "-" where either is missing or 0."""
    if num not in values or den not in values or not values[den]:
        return "-"
    return "%.3f" % (values[num] / values[den])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--lib", default=None, help="agent library (default: the build's)")
    ap.add_argument("--baseline", default=None, help="another agent library to compare")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--millis", type=int, default=2000)
    ap.add_argument("--threads", default="8,32,256,1000", help="comma-separated thread counts")
    ap.add_argument("--holds", default="short,long,ring")
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--java", default=os.path.join(
        os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"), "bin", "java"))
    a = ap.parse_args()
    lib = os.path.abspath(a.lib or os.path.join(a.build, "src", "libtressel.so"))
    floor = os.path.abspath(os.path.join(a.build, "bench", "libbench_lockfloor.so"))
    classes = os.path.abspath(os.path.join(a.build, "bench", "lock_classes"))
    all_modes = MODES + (["base-summary", "base-detail"] if a.baseline else [])
    modes = [m for m in all_modes if m in a.modes.split(",") or
             (m.startswith("base-") and m[len("base-"):] in a.modes.split(","))]
    baseline = os.path.abspath(a.baseline) if a.baseline else None
    print("agent %s\njava %s" % (lib, a.java))
    for threads in [int(t) for t in a.threads.split(",")]:
        for hold in a.holds.split(","):
            ops = {m: [] for m in modes}
            contended = {m: [] for m in modes}
            cpu = {m: [] for m in modes}
            for _ in range(a.rounds):
                for mode in modes:
                    tmp = tempfile.mkdtemp(prefix="tressel-bench-")
                    try:
                        o, c, u = run_once(a.java, lib, floor, baseline, classes, mode, hold,
                                        threads, a.millis, tmp)
                    finally:
                        shutil.rmtree(tmp, ignore_errors=True)
                    ops[mode].append(o)
                    contended[mode].append(c)
                    cpu[mode].append(u)
            med = {m: statistics.median(ops[m]) for m in modes}
            med_cpu = {m: statistics.median(cpu[m]) for m in modes}
            print("hold=%s threads=%d rounds=%d millis=%d" % (hold, threads, a.rounds, a.millis))
            print("  %-14s %14s %9s %9s %16s %12s" % ("config", "ops/s", "vs none", "vs jfr",
                                                      "contended/s", "cpu ns/op"))
            for m in modes:
                print("  %-14s %14.0f %9s %9s %16.0f %12.0f" % (
                    m, med[m], ratio(med, m, "none"), ratio(med, m, "jfr"),
                    statistics.median(contended[m]), med_cpu[m]))
            for stage in ("summary", "detail", "base-summary", "base-detail"):
                floor_mode = "floor-" + stage.replace("base-", "")
                if stage in med and floor_mode in med:
                    print("  %s vs floor: throughput %s (target >= 0.909), cpu/op %s" % (
                        stage, ratio(med, stage, floor_mode), ratio(med_cpu, stage, floor_mode)))
            for prefix in ("", "base-"):
                if prefix + "detail" in med and prefix + "summary" in med:
                    print("  %sdetail vs %ssummary: throughput %s (target >= 0.4)" % (
                        prefix, prefix, ratio(med, prefix + "detail", prefix + "summary")))


if __name__ == "__main__":
    main()
