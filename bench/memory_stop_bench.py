#!/usr/bin/env python3
"""A memory stop over many tagged survivors, for two builds of the agent (or
more) in the same run.

Reproduce (after building into ./build; OLD is the library of an earlier
build to compare with, or leave it out):
    python3 bench/memory_stop_bench.py --build build --old OLD/libtressel.so
    python3 bench/memory_stop_bench.py --build build --old OLD/libtressel.so --case many \
        [--also NAME=OTHER/libtressel.so ...]
    python3 bench/memory_stop_bench.py --build build --old OLD/libtressel.so --case manygc
For the many-classes case OLD is the stop's earlier form: a build of commit
606258a, before the class objects were marked by heap walks and their names
read by tag queries (git worktree add --detach DIR 606258a; scripts/build.sh
DIR/build; --old DIR/build/src/libtressel.so). For the many-classes case
beside a collection loop OLD is a build of commit 982272b, the previous
release, whose setObjectTag sets the tag and nothing else.

--case busy (the default): each run is one JVM (JDK 17 by default, -Xmx4g)
that keeps N objects tagged over three cycles and tags and drops as many,
then times the stop native: quiet; while four threads allocate small arrays
(young collections keep coming through the stop); or beside a thread calling
System.gc() over and over. It prints the stop's time per run, the
collections that ran through it, whether the report counted every kept
object, and per library the ratio of the busiest allocating stop to (5 x the
slowest quiet stop + 2 s).

--case many: each run is one JVM (G1, -Xmx3g) with many classes made at run
time, the first of them holding tagged survivors (each class's objects
tagged over three cycles), and times the stop native, quiet: 6 million
objects in 5,000 of 50,000 loaded classes (JDK 17, and JDK 25 where
installed), and 2 million in 20 and in 2,000 of 20,000 loaded classes (JDK
17). It prints the stop's time per run and whether the report counted every
object in the right classes; then per setup the median per library and its
ratio to OLD's median (the aim: at most 1.5), and per library the stop over
2,000 classes against 3 x the stop over 20 plus 1 s (the aim: at most 1).

--case manygc: the many-classes runs (G1, -Xmx3g) with a thread calling
System.gc() over and over beside the stop (the stop begins once the loop has
brought two collections): 2 million tagged objects in 2,000 of 20,000 loaded
classes on JDK 17 and JDK 25 (where installed), and in 20 of 20,000 on JDK
17. It prints the stop's time per run, the collections that ran through it
and whether the report counted every object in the right classes; then per
setup the median per library and its ratio to OLD's median (the aim, printed
beside JDK 17 with 2,000 classes: at most 1.1).

A run that does not end within --limit seconds is printed as such.
"""
import argparse
import json
import os

from agentjvm import median, run_agent_jvm

KEPT_CLASS = "tressel.memleak.Leaky"


def stop_in_jvm(args, lib, java_home, flags, main_args):
    """Runs one benchmark JVM whose last argument is the report's path:
    (what it printed, as {word: rest}; the report's classes, or None where it
    wrote none), or None past the limit."""
    ran = run_agent_jvm(args.build, lib, java_home, flags, main_args, args.limit, report=True)
    if ran is None:
        return None
    facts, text = ran
    if "STOPMS" not in facts:
        raise SystemExit("benchmark printed no stop time: %s" % facts)
    return facts, (json.loads(text)["topNMemoryleakClass"] if text is not None else None)


def run(args, lib, gc, mode, kept):
    ran = stop_in_jvm(args, lib, args.java_home, ["-XX:+Use%sGC" % gc, "-Xmx4g"],
                      ["tressel.bench.MemoryStopBench", kept, mode])
    if ran is None:
        return None
    facts, got = ran
    counted = (got or {}).get(KEPT_CLASS, {}).get("totalCount", 0)
    return int(facts["STOPMS"]), int(facts["GCS"]), counted == kept


# The many-classes setups: name, loaded classes, classes with survivors,
# tagged objects, JDKs it runs on. --case many: quiet stops.
MANY_SETUPS = [
    ("6M/5000 of 50000", 50000, 5000, 6_000_000, ("17", "25")),
    ("2M/20 of 20000", 20000, 20, 2_000_000, ("17",)),
    ("2M/2000 of 20000", 20000, 2000, 2_000_000, ("17",)),
]
# --case manygc: stops beside a thread calling System.gc() over and over.
MANY_GC_SETUPS = [
    ("2M/2000 of 20000", 20000, 2000, 2_000_000, ("17", "25")),
    ("2M/20 of 20000", 20000, 20, 2_000_000, ("17",)),
]
# The aims for the ratio of a median to old's, per (setup, JDK) where one is set.
MANY_GC_AIMS = {("2M/2000 of 20000", "17"): 1.1}


def gen_name(n):
    return "tressel.memleak.Gen%05d" % n


def run_many(args, lib, java_home, loaded, with_survivors, objects, mode):
    """One stop beside the load `mode` in a JVM with many loaded classes:
    (stop ms, collections while it ran, whether the report counts every object
    in the right classes), or None past the limit."""
    ran = stop_in_jvm(args, lib, java_home, ["-XX:+UseG1GC", "-Xmx3g"],
                      ["tressel.bench.ManyClassesStop", loaded, with_survivors, objects, mode])
    if ran is None:
        return None
    facts, got = ran
    per_class = objects // with_survivors
    exact = (got is not None and facts["STOP"] == str(with_survivors)
             and set(got) == {gen_name(n) for n in range(1, with_survivors + 1)}
             and all(c["totalCount"] == per_class for c in got.values()))
    return int(facts["STOPMS"]), int(facts["GCS"]), exact


def main_many(args, libs, setups, mode, aims):
    jdks = [("17", args.java_home)]
    if os.access(os.path.join(args.java25_home, "bin", "java"), os.X_OK):
        jdks.append(("25", args.java25_home))
    else:
        print("no JDK 25 at %s: its runs are left out" % args.java25_home)
    print("%6s %-18s %3s %4s %10s %5s %6s" % ("lib", "setup", "jdk", "rep", "stop ms", "gcs",
                                              "exact"))
    times = {}
    for rep in range(args.reps):
        for setup, loaded, with_survivors, objects, on in setups:
            for jdk, home in jdks:
                if jdk not in on:
                    continue
                for name, lib in libs:
                    got = run_many(args, lib, home, loaded, with_survivors, objects, mode)
                    key = (setup, jdk)
                    times.setdefault(key, {}).setdefault(name, []).append(
                        got[0] if got else float("inf"))
                    if got is None:
                        print("%6s %-18s %3s %4d %10s" % (name, setup, jdk, rep,
                                                           "> %d s" % args.limit), flush=True)
                    else:
                        print("%6s %-18s %3s %4d %10d %5d %6s" % ((name, setup, jdk, rep) + got),
                              flush=True)
    print()
    print("median stop ms per setup, and the ratio to old's median:")
    for (setup, jdk), per_lib in times.items():
        base = median(per_lib.get("old", []))
        cols = []
        for name, _ in libs:
            m = median(per_lib[name])
            ratio = " (%.2fx)" % (m / base) if base and name != "old" else ""
            cols.append("%s %.0f%s" % (name, m, ratio))
        aim = aims.get((setup, jdk))
        print("  %-18s JDK %s: %s%s" % (setup, jdk, ", ".join(cols),
                                         "  [aim: at most %.1fx]" % aim if aim and base else ""))
    if mode != "quiet":
        return
    few = times.get(("2M/20 of 20000", "17"), {})
    many = times.get(("2M/2000 of 20000", "17"), {})
    for name, _ in libs:
        if name in few and name in many:
            bound = 3 * median(few[name]) + 1000
            print("%s: stop over 2000 classes with survivors %.0f ms / (3 x stop over 20 + 1 s "
                  "= %.0f ms) = %.2f" % (name, median(many[name]), bound,
                                         median(many[name]) / bound))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--old", help="libtressel.so of the build to compare with")
    ap.add_argument("--case", choices=["busy", "many", "manygc"], default="busy")
    ap.add_argument("--also", action="append", default=[], metavar="NAME=LIB",
                    help="a further library to time beside new and old")
    ap.add_argument("--java-home", default="/usr/lib/jvm/java-17-openjdk-amd64")
    ap.add_argument("--java25-home", default="/usr/lib/jvm/temurin-25-jdk-amd64",
                    help="JDK 25 for the many-classes cases (left out where missing)")
    ap.add_argument("--kept", type=int, default=3_000_000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--limit", type=int, default=300, help="seconds a run may take")
    args = ap.parse_args()
    libs = [("new", os.path.join(args.build, "src", "libtressel.so"))]
    if args.old:
        libs.append(("old", args.old))
    for extra in args.also:
        name, _, lib = extra.partition("=")
        libs.append((name, lib))
    print("load average at the start: %s" % " ".join("%.1f" % l for l in os.getloadavg()))
    if args.case == "many":
        main_many(args, libs, MANY_SETUPS, "quiet", {})
        return
    if args.case == "manygc":
        main_many(args, libs, MANY_GC_SETUPS, "gcloop", MANY_GC_AIMS)
        return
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
