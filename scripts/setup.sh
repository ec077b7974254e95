#!/usr/bin/env bash
# Installs what the build and the tests need, when it is missing (Debian packages).
set -euo pipefail

# binutils: nm for the export check; util-linux and mount: unshare and the
# private mounts of the namespace tests; iproute2: ip inside them; locales:
# localedef and the locale sources, for the test under a decimal-comma locale.
pkgs=(cmake make g++ binutils pkg-config libapr1-dev libgtest-dev openjdk-17-jdk-headless python3
      iproute2 util-linux mount procps locales g++-mingw-w64-x86-64 wine wine64)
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
