#!/usr/bin/env python3
"""A memory stop over many tagged survivors, quiet and beside a busy JVM, for
two builds of the agent in the same run.

Reproduce (after building into ./build; OLD is the library of an earlier
build to compare with, or leave it out):
    python3 bench/memory_stop_bench.py --build build --old OLD/libtressel.so

Each run is one JVM (JDK 17 by default, -Xmx4g) that keeps N objects tagged
over three cycles and tags and drops as many, then times the stop native:
quiet; while four threads allocate small arrays (young collections keep
coming through the stop); or beside a thread calling System.gc() over and
over. It prints the stop's time per run, the collections that ran through
it, whether the report counted every kept object, and per library the
ratio of the busiest allocating stop to (5 x the slowest quiet stop + 2 s).
A run that does not end within --limit seconds is printed as such.
"""
import argparse
import json
import os
import subprocess
import tempfile

KEPT_CLASS = "tressel.memleak.Leaky"


def run(args, lib, gc, mode, kept):
    classes = os.pathsep.join([os.path.join(args.build, "tests", "jvm", "classes"),
                               os.path.join(args.build, "bench", "classes")])
    with tempfile.TemporaryDirectory(prefix="tressel-stop-bench-") as tmp:
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, "logs"))
        report = os.path.join(tmp, "report.json")
        cmd = [os.path.join(args.java_home, "bin", "java"),
               "-agentpath:%s=vxHome=%s,logLevel=1" % (lib, home),
               "-XX:+Use%sGC" % gc, "-Xmx4g", "-cp", classes,
               "tressel.bench.MemoryStopBench", str(kept), mode, report]
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=args.limit)
        except subprocess.TimeoutExpired:
            return None
        facts = dict(l.split(" ", 1) for l in out.stdout.splitlines() if " " in l)
        if out.returncode != 0 or "STOPMS" not in facts:
            raise SystemExit("benchmark failed:\n" + out.stdout + out.stderr)
        with open(report, encoding="utf-8") as f:
            counted = json.load(f)["topNMemoryleakClass"].get(KEPT_CLASS, {}).get("totalCount", 0)
    return int(facts["STOPMS"]), int(facts["GCS"]), counted == kept


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--old", help="libtressel.so of the build to compare with")
    ap.add_argument("--java-home", default="/usr/lib/jvm/java-17-openjdk-amd64")
    ap.add_argument("--kept", type=int, default=3_000_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--limit", type=int, default=300, help="seconds a run may take")
    args = ap.parse_args()
    libs = [("new", os.path.join(args.build, "src", "libtressel.so"))]
    if args.old:
        libs.append(("old", args.old))
    cases = [("G1", "quiet"), ("G1", "alloc"), ("G1", "gcloop"), ("Parallel", "gcloop")]
    print("%4s %9s %7s %4s %10s %5s %6s" % ("lib", "collector", "mode", "rep", "stop ms", "gcs",
                                          "exact"))
    summary = {}
    for rep in range(args.reps):
        for name, lib in libs:
            for gc, mode in cases:
                got = run(args, lib, gc, mode, args.kept)
                summary.setdefault((name, gc, mode), []).append(got)
                if got is None:
                    print("%4s %9s %7s %4d %10s" % (name, gc, mode, rep,
                                                    "> %d s" % args.limit), flush=True)
                else:
                    print("%4s %9s %7s %4d %10d %5d %6s" % ((name, gc, mode, rep) + got),
                          flush=True)
    for name, _ in libs:
        quiet = [r[0] for r in summary[(name, "G1", "quiet")] if r]
        busy = [r[0] if r else float("inf") for r in summary[(name, "G1", "alloc")]]
        if quiet:
            bound = 5 * max(quiet) + 2000
            print("%s: slowest allocating stop %.0f ms / (5 x slowest quiet + 2 s = %d ms) = %.2f"
                  % (name, max(busy), bound, max(busy) / bound))


if __name__ == "__main__":
    main()
