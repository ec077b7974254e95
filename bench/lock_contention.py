#!/usr/bin/env python3
"""Lock profiler overhead against no agent and against the JDK's flight recorder.

Reproduce (after building into ./build):
    python3 bench/lock_contention.py --build build [--rounds 3] [--millis 2000] [--threads 8]

Each round runs, one after the other, the same contention workload (threads
synchronizing on two shared locks; "short" holds of a few nanoseconds and
"long" holds of a few microseconds) in five configurations: no agent; agent
loaded with no session; lock session in the summary stage; lock session in
the detail stage with the hot locks chosen; flight recorder with
jdk.JavaMonitorEnter and jdk.JavaMonitorWait at threshold 0 with stack
traces. Rounds alternate the configurations so drifts of the machine hit all
alike. Printed per hold kind: median throughput, its ratio to no agent and to
the flight-recorder run, and contended entries per second.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

MODES = ["none", "idle", "summary", "detail", "jfr"]


def run_once(java, lib, classes, mode, hold, threads, millis, tmp):
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, "logs"), exist_ok=True)
    cmd = [java, "-cp", classes]
    if mode in ("idle", "summary", "detail"):
        cmd.insert(1, "-agentpath:%s=vxHome=%s,logLevel=1,features=mutexprofiling" % (lib, home))
    cmd += ["tressel.bench.LockBench", mode, hold, str(threads), str(millis),
            os.path.join(tmp, "stacks.txt"), os.path.join(tmp, "report.json")]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600, cwd=tmp)
    if out.returncode != 0:
        sys.exit("run failed (%s %s):\n%s%s" % (mode, hold, out.stdout, out.stderr))
    vals = dict(re.findall(r"^(OPS|CONTENDED|MILLIS) (\d+)$", out.stdout, re.M))
    secs = int(vals["MILLIS"]) / 1000.0
    return int(vals["OPS"]) / secs, int(vals["CONTENDED"]) / secs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--millis", type=int, default=2000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--java", default=os.path.join(
        os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"), "bin", "java"))
    a = ap.parse_args()
    lib = os.path.abspath(os.path.join(a.build, "src", "libtressel.so"))
    classes = os.path.abspath(os.path.join(a.build, "bench", "lock_classes"))
    for hold in ("short", "long"):
        ops = {m: [] for m in MODES}
        contended = {m: [] for m in MODES}
        for _ in range(a.rounds):
            for mode in MODES:
                tmp = tempfile.mkdtemp(prefix="tressel-bench-")
                try:
                    o, c = run_once(a.java, lib, classes, mode, hold, a.threads, a.millis, tmp)
                finally:
                    shutil.rmtree(tmp, ignore_errors=True)
                ops[mode].append(o)
                contended[mode].append(c)
        med = {m: statistics.median(ops[m]) for m in MODES}
        print("hold=%s threads=%d rounds=%d millis=%d" % (hold, a.threads, a.rounds, a.millis))
        print("  %-8s %14s %9s %9s %16s" % ("config", "ops/s", "vs none", "vs jfr", "contended/s"))
        for m in MODES:
            print("  %-8s %14.0f %9.3f %9.3f %16.0f" % (
                m, med[m], med[m] / med["none"], med[m] / med["jfr"],
                statistics.median(contended[m])))


if __name__ == "__main__":
    main()
