#!/usr/bin/env python3
"""Heap scan of the memory-leak profiler against the JVM's own class histogram.

Reproduce (after building into ./build; OLD is the library of an earlier
build to compare with, or leave it out):
    python3 bench/memory_scan_bench.py --build build --old OLD/libtressel.so

For each (tagged objects, cycles) case one JVM (serial collector) tags the
objects over the cycles, then, on the same heap, times the in-process class
histogram without and with its collection ("-all" and default), `jcmd <pid>
GC.class_histogram -all` from outside, and the stop native's heap scan. It
prints the median of the repetitions and the ratios scan / histogram; with
--old, the same cases with the earlier library and the ratio new / old of
the scan's time.
"""
import argparse
import os
import statistics
import subprocess
import tempfile

CASES = [(100_000, 5), (1_000_000, 5), (100_000, 50), (1_000_000, 50)]


def run_case(args, lib, objects, cycles):
    java_home = args.java_home
    classes = os.pathsep.join([os.path.join(args.build, "tests", "jvm", "classes"),
                               os.path.join(args.build, "bench", "classes")])
    with tempfile.TemporaryDirectory(prefix="tressel-bench-") as tmp:
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, "logs"))
        cmd = [os.path.join(java_home, "bin", "java"),
               "-agentpath:%s=vxHome=%s,logLevel=1" % (lib, home),
               "-XX:+UseSerialGC", "-Xms3g", "-Xmx3g", "-cp", classes,
               "tressel.bench.HeapScanBench", str(objects), str(cycles), str(args.reps), tmp,
               os.path.join(java_home, "bin", "jcmd")]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
        if out.returncode != 0:
            raise SystemExit("benchmark failed:\n" + out.stdout + out.stderr)
    rows = []
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            rows.append({k: float(v) for k, v in (f.split("=") for f in line.split()[1:])})
    return {k: statistics.median(r[k] for r in rows) for k in rows[0]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--java-home", default=os.environ.get("JAVA_HOME",
                                                          "/usr/lib/jvm/java-17-openjdk-amd64"))
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--old", help="libtressel.so of the build to compare with")
    args = ap.parse_args()
    libs = [("new", os.path.join(args.build, "src", "libtressel.so"))]
    if args.old:
        libs.append(("old", args.old))
    print("%4s %9s %6s %9s %11s %11s %11s %10s %10s %10s %8s" % (
        "lib", "objects", "cycles", "scan ms", "hist -all", "hist (gc)", "jcmd -all",
        "scan/-all", "scan/gc", "scan/jcmd", "new/old"))
    for objects, cycles in CASES:
        scans = {}
        for name, lib in libs:
            m = run_case(args, lib, objects, cycles)
            scans[name] = m["scan"]
            ratio = "%8.2f" % (scans["new"] / m["scan"]) if name == "old" else ""
            print("%4s %9d %6d %9.1f %11.1f %11.1f %11.1f %10.2f %10.2f %10.2f %s" % (
                name, m["objects"], cycles, m["scan"], m["hist_all"], m["hist_gc"],
                m["jcmd_all"], m["scan"] / m["hist_all"], m["scan"] / m["hist_gc"],
                m["scan"] / m["jcmd_all"], ratio), flush=True)


if __name__ == "__main__":
    main()
