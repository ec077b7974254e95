#!/usr/bin/env python3
"""Exception capture cost per throw, against no agent, the JVM's own floor for
the Exception event, the floor of the value reads, and the JDK's flight
recorder.

Reproduce (after building into ./build):
    python3 bench/exception_capture.py --build build [--rounds 3] [--millis 3000]

The same workload (an exception thrown 8 frames down, each frame with two
arguments and two locals, caught at the top) runs in nine configurations, the
rounds alternating them so drifts of the machine hit all alike:
  none    no agent
  held    the benchmark-only agent holding the two capabilities the exception
          profiler must take at load (exception events, local variables) and
          enabling nothing: HotSpot then sends every throw out of compiled
          code through deoptimization, a cost of the VM, not of the agent
  idle    the agent loaded, capture off
  frames  capture on, every value switch off, depth 5
  all     capture on, every switch on (fields, arguments, locals, thread
          locals), depth 5
  jfr     flight recorder recording jdk.JavaExceptionThrow and
          jdk.JavaErrorThrow with stack traces (bench/exception_throw.jfc)
  empty   a benchmark-only agent whose Exception callback does nothing: the
          VM's own cost of posting the event, the floor under any capture
  floor   the benchmark-only agent reading the values "all" reads (21 a
          throw here: `this`, then the two arguments and two locals of each
          of the 5 frames, the exception too in the top one) with the same
          GetLocal* calls under the same stop-time budget, and nothing else:
          the floor under "all"
  unbudgeted  the same reads on every throw, without the budget: what
          reading every value of every throw costs the platform (each read
          is a VM operation at a global safepoint)
Printed: median nanoseconds per throw, the value reads per throw of "all" and
"floor" (counted in the JVM's safepoint log), and the ratios against the
targets: idle within 1.05x none (also shown against held), frames within 1.5x
empty, all within 1.5x floor. "unbudgeted" against "empty" is the platform's
figure, not a target: no capture can read every value of every throw for less.
Then the worst single event: one exception thrown 10, 1,000 and 4,000 frames
down, and a StackOverflowError, with every switch on and a depth beyond any
stack, against the same throw without an agent and with the empty callback
(holding the exception capability makes the VM deoptimize every compiled frame
the exception unwinds through, so "empty" is the floor here too).
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

MODES = ["none", "held", "idle", "frames", "all", "jfr", "empty", "floor", "unbudgeted"]
# Configurations whose value reads are counted in the JVM's safepoint log.
COUNTED = ("all", "floor")
# The VM operation of JVMTI GetLocal* in the safepoint log (JDK 17 and 25).
VALUE_READ_OPERATION = 'Safepoint "GetOrSetLocal"'
HERE = os.path.dirname(os.path.abspath(__file__))


def command(a, mode, tmp):
    build = os.path.abspath(a.build)
    classes = os.pathsep.join([os.path.join(build, "bench", "classes"),
                               os.path.join(build, "tests", "jvm", "classes")])
    home = os.path.join(tmp, "home")
    os.makedirs(os.path.join(home, "logs"), exist_ok=True)
    cmd = [a.java, "-Xss4m"]
    if mode in ("idle", "frames", "all"):
        cmd.append("-agentpath:%s=vxHome=%s,logLevel=1,features=exceptionprofiling"
                   % (os.path.join(build, "src", "libtressel.so"), home))
    elif mode == "jfr":
        cmd.append("-XX:StartFlightRecording=settings=%s,filename=%s"
                   % (os.path.join(HERE, "exception_throw.jfc"), os.path.join(tmp, "rec.jfr")))
    elif mode == "empty":
        cmd.append("-agentpath:" + os.path.join(build, "bench", "libbench_emptyexception.so"))
    elif mode in ("held", "floor", "unbudgeted"):
        option = {"held": "held", "floor": "reads", "unbudgeted": "reads-unbudgeted"}[mode]
        cmd.append("-agentpath:" + os.path.join(build, "bench", "libbench_emptyexception.so") +
                   "=" + option)
    if mode in COUNTED:
        cmd.append("-Xlog:safepoint=info:file=%s" % os.path.join(tmp, "safepoint.log"))
    return cmd + ["-cp", classes, "tressel.bench.ExceptionBench"]


def run(a, mode, args, key, reads=None):
    """The figure the workload printed under key; with a list in reads, the
    value reads per throw of the run are appended to it."""
    tmp = tempfile.mkdtemp(prefix="tressel-bench-")
    try:
        out = subprocess.run(command(a, mode, tmp) + [str(x) for x in args], capture_output=True,
                             text=True, timeout=1800, cwd=tmp)
        log = os.path.join(tmp, "safepoint.log")
        count = 0
        if os.path.exists(log):
            with open(log) as f:
                count = sum(1 for line in f if VALUE_READ_OPERATION in line)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    m = re.search(r"^%s (\S+)$" % key, out.stdout, re.M)
    if out.returncode != 0 or not m:
        sys.exit("run failed (%s %s):\n%s%s" % (mode, args, out.stdout, out.stderr))
    if reads is not None and mode in COUNTED:
        throws = re.search(r"^THROWS (\d+)$", out.stdout, re.M)
        reads.append(count / float(throws.group(1)))
    return float(m.group(1))


def capture_of(mode):
    return {"frames": "frames", "all": "all"}.get(mode, "off")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--millis", type=int, default=3000)
    ap.add_argument("--java", default=os.path.join(
        os.environ.get("JAVA_HOME", "/usr/lib/jvm/java-17-openjdk-amd64"), "bin", "java"))
    a = ap.parse_args()

    ns = {m: [] for m in MODES}
    reads = {m: [] for m in COUNTED}
    for _ in range(a.rounds):
        for mode in MODES:
            ns[mode].append(run(a, mode, ["rate", capture_of(mode), a.millis], "NS_PER_THROW",
                                reads.get(mode)))
    med = {m: statistics.median(ns[m]) for m in MODES}
    print("per throw, median of %d rounds of %d ms" % (a.rounds, a.millis))
    print("  %-10s %12s %9s %9s %9s %9s" % ("config", "ns/throw", "vs none", "vs empty",
                                            "vs floor", "vs jfr"))
    for m in MODES:
        print("  %-10s %12.0f %9.2f %9.2f %9.2f %9.2f" % (
            m, med[m], med[m] / med["none"], med[m] / med["empty"], med[m] / med["floor"],
            med[m] / med["jfr"]))
    print("value reads per throw (safepoint log): all %.3f, floor %.3f" %
          (statistics.median(reads["all"]), statistics.median(reads["floor"])))
    print("targets: idle/none %.3f (<= 1.05; idle/held %.3f), frames/empty %.2f (<= 1.5), "
          "all/floor %.2f (<= 1.5)" % (med["idle"] / med["none"], med["idle"] / med["held"],
                                       med["frames"] / med["empty"], med["all"] / med["floor"]))
    print("the platform's figure (not a target): every value of every throw read, "
          "unbudgeted/empty %.1f" % (med["unbudgeted"] / med["empty"]))

    print("worst single event, every switch on, depth beyond the stack (ms)")
    print("  %-22s %10s %10s %10s" % ("throw", "none", "empty", "all"))
    for frames, label in ((10, "10 frames down"), (1000, "1,000 frames down"),
                          (4000, "4,000 frames down"), (0, "StackOverflowError")):
        row = [run(a, mode, ["worst", capture_of(mode), frames], "WORST_MS")
               for mode in ("none", "empty", "all")]
        print("  %-22s %10.2f %10.2f %10.2f" % tuple([label] + row))


if __name__ == "__main__":
    main()
