#!/bin/bash
# Installs the Debian packages the build and the tests need, when missing and
# when running as root; otherwise only says what is missing.
set -euo pipefail

packages=(cmake g++ make pkg-config googletest libgtest-dev libbenchmark-dev
  libssl-dev libicu-dev libexpat1-dev libcli11-dev nlohmann-json3-dev clang
  locales g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 tzdata libsqlite3-dev)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
