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
# Lock-contention session on a workload with a hot lock, a lock held long by
# one thread, a static synchronized method and a cold lock; shows the top
# contended locks of the report, the most blocked first.
"$JAVA_HOME/bin/java" "-agentpath:$root/build/src/libtressel.so=vxHome=$out/home" \
  -cp "$root/build/tests/jvm/classes" tressel.lock.LockContention \
  "$out/lock-report.json" "$out/lock-stacks.txt" 1500 2000 3
python3 - "$out/lock-report.json" <<'PYEOF'
import json, sys
doc = json.load(open(sys.argv[1]))
print("Top contended locks (%s):" % sys.argv[1])
for name, lock in doc["lockmap"].items():
    print("  %-60s blocked %3d s, %5d contended entries, %d threads" % (
        name, lock["totalBlockTime"], lock["count"], len(lock["threadbean"])))
print("Blocking threads:", ", ".join(sorted(doc["blockingThreads"])) or "none")
PYEOF
"$JAVA_HOME/bin/java" "-agentpath:$root/build/src/libtressel.so=vxHome=$out/home" \
  -cp "$root/build/tests/jvm/classes" tressel.scenarios.Hello
echo
echo "Trace log:"
for f in "$out"/home/logs/*; do
  echo "== $f"
  cat "$f"
  echo
done
