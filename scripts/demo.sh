#!/usr/bin/env bash
# The main job: builds the agent and runs a Java workload with it, then shows
# where the agent wrote its trace log and reports.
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
  -cp "$root/build/tests/jvm/classes" tressel.scenarios.Hello
echo
echo "Trace log:"
for f in "$out"/home/logs/*; do
  echo "== $f"
  cat "$f"
  echo
done
