#!/usr/bin/env bash
# Installs what is missing (Debian packages):
#   scripts/setup.sh base   what the build and the main job (scripts/demo.sh) need
#   scripts/setup.sh        the base set and what the tests need besides (scripts/test.sh)
set -euo pipefail

# The build: compilers, APR, GoogleTest (the build configures the unit tests
# too), JDK 17 for jvmti.h and the Java classes; python3 for the demo's
# summaries and the real-JVM test checkers.
base=(cmake make g++ binutils pkg-config libapr1-dev libgtest-dev openjdk-17-jdk-headless python3)
# The tests besides: util-linux and mount for unshare and the private mounts
# of the namespace tests, iproute2 for ip inside them, procps, locales
# (localedef and the locale sources, for the test under a decimal-comma
# locale), e2fsprogs for the ext2/3/4 images the writer's tests loop-mount;
# the Windows tools' cross compiler and wine to run their tests.
tests=(iproute2 util-linux mount procps locales e2fsprogs g++-mingw-w64-x86-64 wine wine64)

case "${1:-all}" in
  base) pkgs=("${base[@]}") ;;
  all) pkgs=("${base[@]}" "${tests[@]}") ;;
  *) echo "usage: $0 [base|all]" >&2; exit 1 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
