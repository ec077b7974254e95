#!/usr/bin/env python3
"""Throughput of the setObjectTag native with no stop running, for two builds
of the agent in the same run.

Reproduce (after building into ./build; OLD is the library of an earlier
build to compare with, for instance commit 982272b, the previous release:
git worktree add --detach DIR 982272b; scripts/build.sh DIR/build; --old
DIR/build/src/libtressel.so):
    python3 bench/tag_throughput.py --build build --old OLD/libtressel.so
        [--pairs 3] [--threads 1,16,32] [--java-home JDK]

Beside the two libraries runs the floor: a benchmark-only agent
(bench/tagfloor.cpp, built as build/bench/libbench_tagfloor.so) whose
setObjectTag sets the tag to the collection count and does nothing else,
which is the JVM's own cost of tagging (--no-floor leaves it out).

Each run is one fresh JVM (JDK 17 by default; G1 with a fixed, pre-touched
512 MB heap) with the agent loaded for the memory-leak profiler alone
(features=memoryprofiling). It makes 1,000,000 objects and keeps them in an
array, starts a memory session and forces a collection (so every tag is a
real cycle number), then N threads call setObjectTag over their own slices of
the array in a tight loop: a warm-up (at least --warmup-ms, which compiles
the loop, and until every thread has tagged its whole slice once), then the
measured window (--measure-ms, in five equal slices; the run's rate is the
median slice's, so that a burst of other work on the machine in one slice
does not move it). The loop allocates nothing and the objects stay
reachable, so no collection should fall in the window; a run that had one is
marked.
The runs go in interleaved pairs (old, new, old, new, ..., each pair with
the floor's run after it), one pair per thread count in turn, --pairs of
them.

Printed: tags per second of each run, the collections in its window, and the
fewest tags one thread made there against an even split; then per thread
count the median tags per second per library with its spread (the gap
between its slowest and fastest run against its median), the ratio new / old
of the medians (the aim: at least 0.95) and the range of the ratios within
each pair (the two runs of a pair are neighbours in time, so a drift of the
machine moves both). Where the pairs fall on both sides of the aim, more are
needed, and that is printed: with 16 and 32 threads the JVM's lock on its tag
table sets the pace, and runs of the same library spread by a fifth to a half
on a shared 8-core machine (within a run, the slices by 10-20%), so more
pairs (--pairs 7) narrow the medians there. The ratios of old and new to the
floor are the agent's figures against the JVM's cost, not targets; where the
floor's median falls short of 0.95 of old's, the aim is beyond the platform
in that run and is not printed.
"""
import argparse
import os

from agentjvm import median, run_agent_jvm

AIM = 0.95


def run(args, lib, threads):
    """One JVM: (tags per second, collections in the window, fewest tags of a
    thread against an even split), or None past the limit."""
    flags = ["-XX:+UseG1GC", "-Xms512m", "-Xmx512m", "-XX:+AlwaysPreTouch"]
    ran = run_agent_jvm(args.build, lib, args.java_home, flags,
                        ["tressel.bench.TagThroughput", threads, args.objects, args.warmup_ms,
                         args.measure_ms], args.limit, options="features=memoryprofiling")
    if ran is None:
        return None
    facts, _ = ran
    return int(facts["TAGSPERSEC"]), int(facts["GCS"]), float(facts["MINSHARE"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--old", required=True, help="libtressel.so of the build to compare with")
    ap.add_argument("--java-home", default="/usr/lib/jvm/java-17-openjdk-amd64")
    ap.add_argument("--pairs", type=int, default=3)
    ap.add_argument("--threads", default="1,16,32", help="thread counts, comma-separated")
    ap.add_argument("--objects", type=int, default=1_000_000)
    ap.add_argument("--warmup-ms", type=int, default=3000)
    ap.add_argument("--measure-ms", type=int, default=5000)
    ap.add_argument("--limit", type=int, default=120, help="seconds a run may take")
    ap.add_argument("--no-floor", action="store_true", help="leave the floor agent out")
    args = ap.parse_args()
    libs = [("old", args.old), ("new", os.path.join(args.build, "src", "libtressel.so"))]
    if not args.no_floor:
        libs.append(("floor", os.path.join(args.build, "bench", "libbench_tagfloor.so")))
    counts = [int(t) for t in args.threads.split(",")]
    print("load average at the start: %s" % " ".join("%.1f" % l for l in os.getloadavg()))
    print("%5s %7s %4s %14s %4s %8s" % ("lib", "threads", "pair", "tags/s", "gcs", "minshare"))
    rates = {}
    for pair in range(args.pairs):
        for threads in counts:
            for name, lib in libs:
                got = run(args, lib, threads)
                rates.setdefault((threads, name), []).append(got[0] if got else 0)
                if got is None:
                    print("%5s %7d %4d %14s" % (name, threads, pair, "> %d s" % args.limit),
                          flush=True)
                else:
                    print("%5s %7d %4d %14d %4d %8.2f%s" % (
                        (name, threads, pair) + got + ("  (collections in the window)"
                                                       if got[1] else "",)), flush=True)
    print()
    print("median tags/s per thread count with each library's spread (slowest to fastest "
          "run against its median), and the ratio new / old:")
    for threads in counts:
        cols = []
        for name, _ in libs:
            runs = rates[(threads, name)]
            m = median(runs)
            spread = (max(runs) - min(runs)) / m if m else float("inf")
            cols.append("%s %.2fM (spread %.0f%%)" % (name, m / 1e6, 100 * spread))
        old, new = median(rates[(threads, "old")]), median(rates[(threads, "new")])
        ratio = new / old if old else float("inf")
        pairs = [n / o if o else float("inf")
                 for o, n in zip(rates[(threads, "old")], rates[(threads, "new")])]
        shown = "new/old %.2f (pairs %.2f-%.2f)" % (ratio, min(pairs), max(pairs))
        print("  %2d threads: %s" % (threads, ", ".join(cols)))
        floor = median(rates.get((threads, "floor"), []))
        if floor and floor < AIM * old:
            # Not even the bare tag call keeps up with old here.
            print("      %s, no aim: the floor itself reaches only %.2f of old" % (
                shown, floor / old))
        else:
            split = ("; the pairs fall on both sides of the aim: more pairs needed"
                     if min(pairs) < AIM <= max(pairs) else "")
            print("      %s [aim: at least %.2f]%s" % (shown, AIM, split))
        if floor:
            print("      against the floor (not targets): old %.2f, new %.2f" % (old / floor,
                                                                              new / floor))


if __name__ == "__main__":
    main()
