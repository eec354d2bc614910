#!/bin/bash
# Runs one Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARGUMENT...]
#
# The first caller boots the prefix; every caller makes sure a persistent
# wineserver (and the services a boot starts) is running before it execs
# the program. Both are started detached from this caller's descriptors, so
# that they never hold ctest's or the build tool's output pipes open.
#
# A program file whose PE header names a 32-bit x86 machine runs with wine,
# anything else (64-bit programs, Wine's own tools such as reg or cmd) with
# wine64; with Debian's wine32 installed every prefix is a WoW64 one, where
# both run. ZENTOR_WINEDLLOVERRIDES adds overrides for the program alone
# (rsaenh=d makes a system DLL unavailable to it), not for the boot.
set -u
prefix=$1
shift
wine_dir=/usr/lib/wine
# Seconds the server outlives its last client; tests/windows/wine-stop.sh
# ends it sooner.
linger=120

export WINEPREFIX=$prefix
export WINEDEBUG=${ZENTOR_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"

# The PE header's Machine field: 014c for x86, 8664 for x86_64.
loader=wine64
if [ -f "${1:-}" ] && [ "$(head -c 2 "$1")" = MZ ]; then
  header=$(od -An -tu4 -j 60 -N 4 "$1")
  machine=$(od -An -tx2 -j $((header + 4)) -N 2 "$1")
  if [ "${machine// /}" = 014c ]; then loader=wine; fi
fi

mkdir -p "$prefix" || exit 1

# Runs a command with no descriptor of ours beyond fresh /dev/null ones.
detached() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      if [ "$fd" -gt 2 ]; then eval "exec $fd>&-"; fi
    done
    exec "$@" </dev/null >/dev/null 2>&1
  )
}

(
  flock 9 || exit 1
  # A prefix booted before wine32 was installed has no 32-bit side; a
  # 32-bit program needs it made anew.
  if [ "$loader" = wine ] && [ -e "$prefix/.zentor-booted" ] &&
     [ ! -d "$prefix/drive_c/windows/syswow64" ]; then
    "$wine_dir/wineserver" -k >/dev/null 2>&1
    find "$prefix" -mindepth 1 -maxdepth 1 ! -name .zentor-wine.lock -exec rm -rf {} +
  fi
  # Exit status 0: this call started the server; 2: one was running already.
  detached "$wine_dir/wineserver" -p"$linger"
  started=$?
  if [ ! -e "$prefix/.zentor-booted" ]; then
    detached "$wine_dir/wine64" wineboot -i || exit 1
    touch "$prefix/.zentor-booted"
  elif [ "$started" -eq 0 ]; then
    # A fresh server: let a boot start the services before any test does.
    detached "$wine_dir/wine64" wineboot
  fi
  exit 0
) 9>"$prefix/.zentor-wine.lock" || exit 1

if [ -n "${ZENTOR_WINEDLLOVERRIDES:-}" ]; then
  WINEDLLOVERRIDES="$WINEDLLOVERRIDES;$ZENTOR_WINEDLLOVERRIDES"
fi
exec "$wine_dir/$loader" "$@"
