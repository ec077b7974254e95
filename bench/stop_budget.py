#!/usr/bin/env python3
"""How the stop-time budget is spent between its kinds of stop, on each JDK.

Reproduce (after building into ./build):
    python3 bench/stop_budget.py --build build [--jdk17 DIR] [--jdk25 DIR] [--runs 2]

Per JDK and run it prints:
  slowhint  a lock's likely owner runs a loop of about 1.9 s without safepoint
            polls when the next thread contends (tressel.exceptions.SlowHint,
            -XX:-UseCountedLoopSafepoints -XX:LoopStripMiningIter=0); then 20
            exceptions 250 ms apart: records with their top frame's values of
            20, how long the contender waited (the VM's time to a handshake
            with the looping thread) and the loop ran, the most stop time of
            the whole application a trace line states against the safepoint
            log's total and its longest safepoint
  burst     3 rounds of 8 threads released together, each throwing once from
            two frames down (ExceptionWorkload burst): records without their
            top frame's values of 24, and the warn lines saying values were
            left out
  rounds    16 chosen locks x 40 rounds, each contended while its holder keeps
            it (tressel.lock.OwnerRounds, trace level 4): enters, enters with
            their owner, the enters the "Lock owners left out" lines sum to
            (and why), the "monitor usage owner not found" lines
  storm     a crowd of 200 on one chosen monitor (4 holders keeping it 0.5 ms,
            the rest taking it between 1 ms sleeps), 5 s of detail stage,
            alone and beside 8 threads throwing from 11 frames down with every
            capture switch on (tressel.bench.OwnerStorm): owner sightings
            (the report's summed "blockCount") alone and beside the storm, their
            ratio, and the storm's records with values
The crowd of 256 against the summary stage is bench/lock_contention.py
(--threads 256 --holds ring --modes summary,detail); the share under slow
safepoints is tests/jvm/test_exception_budget.py (its figures on stderr).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "jvm"))
import exceptionworkload as ew  # noqa: E402
import test_exception_budget as teb  # noqa: E402

SAFEPOINT_STATED = re.compile(r"stops of the whole application not yet paid back: (\d+) ms")
OWNERS = re.compile(r"^Lock owners left out: (\d+) .*\((\d+) with the stop-time budget spent, "
                    r"(\d+) with other stops")


class Run:
    def __init__(self, a, java):
        self.a = a
        self.java = java
        self.tmp = tempfile.mkdtemp(prefix="tressel-budget-bench-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(self.home, "logs"))

    def java_run(self, main, args, level=3, flags=(), classpath=None):
        cmd = [self.java, "-agentpath:%s=vxHome=%s,logLevel=%d" % (self.a.lib, self.home, level),
               "-cp", classpath or self.a.classes] + list(flags) + [main] + [str(x) for x in args]
        out = subprocess.run(cmd, capture_output=True, text=True, cwd=self.tmp, timeout=900)
        if "DONE" not in out.stdout:
            sys.exit("run failed: %s\n%s%s" % (" ".join(cmd), out.stdout[-3000:], out.stderr))
        return out.stdout

    def trace(self):
        recs = []
        for name in sorted(os.listdir(os.path.join(self.home, "logs"))):
            with open(os.path.join(self.home, "logs", name), errors="replace") as fh:
                for line in fh.read().split("\n"):
                    cols = line.split("|", 9)
                    if len(cols) == 10 and cols[1] == "******":
                        recs.append(cols)
        return recs

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


def slowhint(a, java):
    r = Run(a, java)
    log = os.path.join(r.tmp, "safepoint.log")
    out = r.java_run("tressel.exceptions.SlowHint", ["report.json", "stacks.txt", 1900, 20, 250],
                     flags=ew.OPENS + (teb.safepoint_flag(log), "-XX:-UseCountedLoopSafepoints",
                                       "-XX:LoopStripMiningIter=0"))
    res = dict(re.findall(r"^RESULT (\S+) (-?\d+)$", out, re.M))
    stops = teb.safepoints(log)
    stated = [int(m.group(1)) for cols in r.trace() if cols[8] == "warn"
              for m in [SAFEPOINT_STATED.search(cols[9])] if m]
    print("  slowhint: %s of %s records with values; contender waited %s ms, loop %s ms; "
          "most stated stop %s ms, safepoint log %.1f ms in all, longest %.1f ms" % (
              res["with-values"], res["records"], res["contender-ms"], res["loop-ms"],
              max(stated) if stated else "-", sum(s[2] for s in stops) / 1e6,
              max([s[2] for s in stops] + [0]) / 1e6))
    r.close()


def burst(a, java):
    r = Run(a, java)
    out = ew.Output(r.java_run(ew.MAIN, ["burst", 8, 3, 2000], flags=ew.OPENS))
    bare = 0
    got = [c for c in out.captured if c.thread.startswith("burst-")]
    for c in got:
        top = ew.exception_record.decode(c.record)[0]
        if not top.args or not top.locals:
            bare += 1
    warned = sum(1 for cols in r.trace() if cols[8] == "warn" and
                 cols[9].startswith(ew.BUDGET_SPENT))
    print("  burst: %d of %d records without their top frame's values, %d warn lines" %
          (bare, len(got), warned))
    r.close()


def rounds(a, java):
    r = Run(a, java)
    out = r.java_run("tressel.lock.OwnerRounds", ["report.json", "stacks.txt", 16, 40, 200],
                     level=4)
    names = dict(re.findall(r"^LOCK (\d+) (\S+)$", out, re.M))
    with open(os.path.join(r.tmp, "report.json")) as fh:
        doc = json.load(fh)
    enters = sum(doc["lockmap"][lock]["threadbean"]["contender-" + i]["count"]
                 for i, lock in names.items())
    named = sum(doc["blockingThreads"].get("holder-" + i, {"blockCount": 0})["blockCount"]
                for i in names)
    told = [OWNERS.match(cols[9]) for cols in r.trace() if cols[8] == "warn"]
    told = [m for m in told if m]
    not_found = sum(1 for cols in r.trace()
                    if cols[8] == "Error" and cols[9] == "monitor usage owner not found")
    print("  rounds: %d enters, %d with their owner; owner lines (%d) sum to %d (%d budget, %d "
          "turn); %d not found; without an owner %d" % (
              enters, named, len(told), sum(int(m.group(1)) for m in told),
              sum(int(m.group(2)) for m in told), sum(int(m.group(3)) for m in told), not_found,
              enters - named))
    r.close()


def storm(a, java):
    seen = {}
    for mode in ("alone", "storm"):
        r = Run(a, java)
        out = r.java_run("tressel.bench.OwnerStorm", [mode, 200, 5000, "report.json",
                                                      "stacks.txt"],
                         classpath=a.bench_classes + os.pathsep + a.classes)
        with open(os.path.join(r.tmp, "report.json")) as fh:
            doc = json.load(fh)
        seen[mode] = sum(o["blockCount"] for o in doc["blockingThreads"].values())
        vals = dict(re.findall(r"^(RECORDS|WITHVALUES) (\d+)$", out, re.M))
        if mode == "storm":
            seen["records"] = (vals["WITHVALUES"], vals["RECORDS"])
        r.close()
    print("  storm: owner sightings alone %d, beside the storm %d (ratio %s); storm records "
          "with values %s of %s" % (seen["alone"], seen["storm"],
                                    "%.2f" % (seen["storm"] / seen["alone"]) if seen["alone"]
                                    else "-", seen["records"][0], seen["records"][1]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--jdk17", default="/usr/lib/jvm/java-17-openjdk-amd64")
    ap.add_argument("--jdk25", default="/usr/lib/jvm/temurin-25-jdk-amd64")
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--parts", default="slowhint,burst,rounds,storm")
    a = ap.parse_args()
    a.lib = os.path.abspath(os.path.join(a.build, "src", "libtressel.so"))
    a.classes = os.path.abspath(os.path.join(a.build, "tests", "jvm", "classes"))
    a.bench_classes = os.path.abspath(os.path.join(a.build, "bench", "classes"))
    parts = {"slowhint": slowhint, "burst": burst, "rounds": rounds, "storm": storm}
    print("agent %s" % a.lib)
    for name, home in (("JDK 17", a.jdk17), ("JDK 25", a.jdk25)):
        java = os.path.join(home, "bin", "java")
        if not os.access(java, os.X_OK):
            print("%s: no java at %s" % (name, java))
            continue
        for run in range(a.runs):
            print("%s, run %d" % (name, run + 1))
            for part in a.parts.split(","):
                parts[part](a, java)
                sys.stdout.flush()


if __name__ == "__main__":
    main()
