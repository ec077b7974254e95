#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the normal and the
# sanitizer build, runs all tests on the first and the native tests on the second,
# plus the one JVM test that loads the sanitizer build of the agent. The
# real-JVM tests run on JDK 17 and again on JDK 25 (label jvm25), which skip
# with a message where no JDK 25 is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh" all
export JAVA_HOME=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}
[ -f "$JAVA_HOME/include/jvmti.h" ] || export JAVA_HOME=/usr/lib/jvm/java-17-openjdk-amd64
jobs=$(nproc)

"$root/scripts/build.sh" "$root/build"
"$root/scripts/build.sh" "$root/build-asan" -DTRESSEL_SANITIZE=ON -DTRESSEL_JVM_TESTS=OFF

status=0
echo "== all tests (normal build)"
(cd "$root/build" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
echo "== native tests under AddressSanitizer and UBSan"
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" -LE 'jvm|windows' --timeout 900) || status=1
echo "== the sanitizer build in a real JVM, on JDK 17 and 25 (skipped where no sanitizer runtime or no JDK 25 is installed)"
(cd "$root/build-asan" && ctest --output-on-failure -j "$jobs" -L asan-jvm --timeout 900) || status=1
exit $status
