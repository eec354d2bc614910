#!/bin/bash
# Installs the Debian packages a build needs, when missing and when running
# as root; otherwise only says what is missing.
#   install-deps.sh host   the posix port, ktq, its tests and benchmarks
#   install-deps.sh package  also what cpack needs for the Debian packages
#   install-deps.sh all    also the Windows build and its tests under Wine,
#                          the Debian packages, the install tests, fuzzing,
#                          format-check and lint
#   install-deps.sh fresh  what tools/test-fresh.sh needs on the machine that
#                          runs it (not inside the root it makes)
set -euo pipefail

# libpq-dev: collect's PostgreSQL store; postgresql: the scratch server its
# tests start (initdb, pg_ctl); faketime: the collect tests set ktq's clock.
host=(cmake g++ make pkg-config googletest libgtest-dev libbenchmark-dev
  libssl-dev libicu-dev libexpat1-dev libcli11-dev nlohmann-json3-dev tzdata libsqlite3-dev man-db
  zlib1g-dev libpq-dev postgresql faketime)
# cpack's Debian packages: dpkg-shlibdeps (dpkg-dev) for their dependencies,
# and file, with which CPackDeb picks the files to give dpkg-shlibdeps.
package=(dpkg-dev file)
# libclang-rt-dev holds clang's sanitizer and libFuzzer runtimes, which clang
# only recommends; format-check and lint list the sources with git; the
# tests of ktq report render its page in headless chromium, whose text needs
# a font; the install tests check the Debian packages with lintian, build
# the README's NSIS installer (nsis) and run its Python and C# callers
# (python3, mono-mcs, which brings the runtime). make sign signs the DLLs
# with osslsigncode; make windows-sdk packs them with zip; the install tests
# make a throwaway signing certificate with openssl and unpack the archive
# with unzip; they check the collector's units and user offline with
# systemd-analyze and systemd-sysusers (systemd; no systemd need run).
others=("${package[@]}" clang libclang-rt-dev locales g++-mingw-w64-x86-64-posix
  mingw-w64-tools wine64 lld llvm groff-base g++-mingw-w64-i686-posix wine32:i386
  clang-format clang-tidy git chromium fonts-dejavu-core lintian nsis python3 mono-mcs
  osslsigncode openssl zip unzip systemd)

case "${1:-all}" in
  host) packages=("${host[@]}") ;;
  package) packages=("${host[@]}" "${package[@]}") ;;
  all) packages=("${host[@]}" "${others[@]}") ;;
  fresh) packages=(debootstrap git) ;;
  *) echo "usage: $0 [host|package|all|fresh]" >&2; exit 2 ;;
esac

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
# wine32:i386 (the 32-bit DLL's tests) needs i386 as a foreign architecture.
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  apt-get update
fi
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
