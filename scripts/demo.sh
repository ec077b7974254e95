#!/usr/bin/env bash
# The main job: builds the agent and runs the bundled workload with it. The
# workload drives a lock-contention session, a memory-leak session, exception
# capture and a connection-metrics query; this script then shows where the
# agent wrote its trace log and reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
[ -f "$JAVA_HOME/include/jvmti.h" ] || export JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64
"$root/scripts/build.sh" "$root/build"

out="$root/demo-out"
rm -rf "$out"
mkdir -p "$out/home/logs"
"$JAVA_HOME/bin/java" "-agentpath:$root/build/src/libtressel.so=vxHome=$out/home" \
  -XX:+UseSerialGC -cp "$root/build/demo/classes" tressel.demo.Workload "$out"
echo
echo "Files the agent wrote under $out:"
find "$out" -type f | sort
