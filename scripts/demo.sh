#!/usr/bin/env bash
# The main job: builds the agent and runs the bundled workload with it. The
# workload drives a lock-contention session, a memory-leak session, exception
# capture and a connection-metrics query; this script then summarises the
# reports (demo/report_summary.py: the contended locks, and each class kept
# alive with its survivors per collection cycle), prints the first exception record decoded (one frame a line, its
# values beneath it) and shows where the agent wrote its trace log and reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" base
export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
[ -f "$JAVA_HOME/include/jvmti.h" ] || export JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64
"$root/scripts/build.sh" "$root/build"

out="$root/demo-out"
rm -rf "$out"
mkdir -p "$out/home/logs"
"$JAVA_HOME/bin/java" "-agentpath:$root/build/src/libtressel.so=vxHome=$out/home" \
  -XX:+UseSerialGC -cp "$root/build/demo/classes" tressel.demo.Workload "$out"
echo
python3 "$root/demo/report_summary.py" "$out/lock-report.json" "$out/memory-report.json"
if [ -f "$out/exception-record.txt" ]; then
  echo
  echo "First exception record ($out/exception-record.txt), decoded:"
  python3 "$root/demo/exception_record.py" "$out/exception-record.txt"
fi
echo
echo "Files the agent wrote under $out:"
find "$out" -type f | sort
echo
echo "Trace log:"
for f in "$out"/home/logs/*; do
  echo "== $f"
  cat "$f"
  echo
done
