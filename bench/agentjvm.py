"""Runs one benchmark JVM with a tressel library loaded (shared by the JVM
benchmarks in this folder)."""
import os
import subprocess
import tempfile


def run_agent_jvm(build, lib, java_home, flags, main_args, limit, options="", report=False):
    """Runs `java -agentpath:LIB=vxHome=...,logLevel=1[,OPTIONS] FLAGS -cp
    CLASSES MAIN_ARGS...`, with the report's path as the last argument where
    `report` is set, the test and benchmark classes of `build` on the class
    path. Returns (what it printed, as {first word: rest of the line}; the
    report's text, or None where it wrote none), or None where it did not end
    within `limit` seconds. A JVM that fails ends the benchmark."""
    classes = os.pathsep.join([os.path.join(build, "tests", "jvm", "classes"),
                               os.path.join(build, "bench", "classes")])
    with tempfile.TemporaryDirectory(prefix="tressel-bench-") as tmp:
        home = os.path.join(tmp, "home")
        os.makedirs(os.path.join(home, "logs"))
        report_path = os.path.join(tmp, "report.json")
        agent = "-agentpath:%s=vxHome=%s,logLevel=1" % (lib, home)
        if options:
            agent += "," + options
        cmd = ([os.path.join(java_home, "bin", "java"), agent] + flags + ["-cp", classes] +
               [str(a) for a in main_args] + ([report_path] if report else []))
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=limit)
        except subprocess.TimeoutExpired:
            return None
        facts = dict(l.split(" ", 1) for l in out.stdout.splitlines() if " " in l)
        if out.returncode != 0 or "DONE" not in out.stdout.split():
            raise SystemExit("benchmark failed: %s\n%s%s" % (" ".join(cmd), out.stdout,
                                                             out.stderr))
        text = None
        if report and os.path.exists(report_path):
            with open(report_path, encoding="utf-8") as f:
                text = f.read()
    return facts, text


def median(values):
    """The middle value (the upper one of an even count), None for none."""
    values = sorted(values)
    return values[len(values) // 2] if values else None
