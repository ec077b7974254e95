#!/usr/bin/env python3
"""Summarises the lock and memory reports of the agent for a reader.

    python3 demo/report_summary.py LOCK_REPORT MEMORY_REPORT

Lock report: the contended locks with their block time, contended entries and
threads, then the threads that blocked others. Memory report: each class kept
alive across collections with its surviving objects and bytes, and beneath it
the same split by the collection cycle in which the objects were tagged.
"""
import json
import sys


def lock_lines(report, path):
    out = ["Top contended locks (%s):" % path]
    for name, bean in report["lockmap"].items():
        out.append("  %-50s blocked %3d s, %5d contended entries, %d threads" % (
            name, bean["totalBlockTime"], bean["count"], len(bean["threadbean"])))
    out.append("  blocking threads: " + (", ".join(sorted(report["blockingThreads"])) or "none"))
    return out


def _objects(count, size):
    return "%d object%s, %s bytes" % (count, "" if count == 1 else "s", size)


def memory_lines(report, path):
    out = ["Classes kept alive across collections (%s):" % path]
    classes = report["topNMemoryleakClass"]
    if not classes:
        out.append("  none")
    for name, bean in classes.items():
        out.append("  %-50s %s" % (name, _objects(bean["totalCount"], bean["totalSize"])))
        for cycle in bean["gcsurvived"]:
            out.append("      tagged in cycle %d: %s" % (
                cycle["GCCounter"], _objects(cycle["count"], cycle["size"])))
    return out


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().split("\n")[2].strip(), file=sys.stderr)
        return 1
    with open(argv[1], encoding="utf-8") as fh:
        lock = json.load(fh)
    with open(argv[2], encoding="utf-8") as fh:
        memory = json.load(fh)
    print("\n".join(lock_lines(lock, argv[1]) + memory_lines(memory, argv[2])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
