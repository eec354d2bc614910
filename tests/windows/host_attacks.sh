#!/bin/bash
# Attacks a local user could make on the data folder from outside Wine,
# against the DLL inside it: host_attacks.sh WINE_RUN PREFIX BIN_DIR CASE
#   sweep-link   a link named like a stale temporary file, pointing at a file
#                outside: the next call in the quiet folder must leave the
#                target alone (and still remove a real stale temporary file)
#   folder-swap  a subfolder swapped for a link to an outside folder, over
#                and over, while 3000 calls write into it
#   root-swap    the same with the data folder itself
#   folder-exchange, root-exchange
#                the same, but the folder and the link trade places in one
#                step (renameat2 RENAME_EXCHANGE), so that its name is always
#                one of the two, many thousand times a second
# Wine shows a unix symlink as a plain file or folder, which is why these
# run from the host side. Exit status 0 when nothing reached outside (the
# exchanges list, and let pass, records that Wine's move took there; see
# swap_attack).
set -u
wine_run=$1 prefix=$2 bin=$3 case=$4
data="$prefix/drive_c/ProgramData/KestrinZentor"
outside="$prefix/drive_c/attack-outside"
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
windows() { "$wine_run" "$prefix" "$@"; }
# Sets the time of every named entry (not followed) a minute back.
age() { touch -h -d "@$(( $(date +%s) - 60 ))" "$@"; }

# Every entry below the outside folder, one a line.
outside_entries() { find "$outside" -mindepth 1 2>/dev/null; }

# Temporary files of the library directly in a folder.
temp_files() { find "$1" -maxdepth 1 -name '~ktq*.tmp' 2>/dev/null; }

# The record left behind must be whole: its SUM, layout and payload.
check_record() {
  ZENTOR_ATTACK_RECORD=$1 windows "$bin/zentor_dll_tests.exe" \
    --gtest_filter=RecordFile.RecordLeftByAnAttackIsWhole >/dev/null ||
    fail "the record $1 is not whole"
}

# Swaps $1 for a link to the outside folder and back until $2 exists.
# mv -T never moves into a folder; a folder that a call made in the gap is
# removed before the real one goes back.
swapper() {
  local target=$1 stop=$2
  while [ ! -e "$stop" ]; do
    if [ -d "$target.moved" ]; then
      rm -rf "$target" 2>/dev/null
      mv -T "$target.moved" "$target" 2>/dev/null
    elif mv -T "$target" "$target.moved" 2>/dev/null; then
      ln -sT "$outside" "$target" 2>/dev/null
      rm -f "$target" 2>/dev/null || rm -rf "$target" 2>/dev/null
      mv -T "$target.moved" "$target" 2>/dev/null
    fi
  done
}

# Trades $1 and a link to the outside folder, $1.link, in one step and back
# again until $2 exists, and removes the link at the end.
exchanger() {
  python3 - "$1" "$2" "$outside" <<'PYTHON'
import ctypes, os, sys
target, stop, outside = sys.argv[1:4]
link = target + ".link"
os.symlink(outside, link)
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
def exchange():
    if libc.renameat2(AT_FDCWD, target.encode(), AT_FDCWD, link.encode(), RENAME_EXCHANGE):
        sys.exit("renameat2: " + os.strerror(ctypes.get_errno()))
while not os.path.exists(stop):
    for _ in range(100):
        exchange()
        exchange()
os.unlink(link)
PYTHON
}

# Runs 3000 calls on name while folder is swapped by the given swapper, then
# checks what was left: nothing outside, and after a call in the quiet
# folder no temporary file in it.
# Wine carries out a move by path string (its server renames the folder's
# path joined with the new name), so an exchange that falls between the
# kernel's lookups of the two paths of that one rename sends a whole record
# outside; the library finds it is not in the folder and marks it for
# deletion by handle, which Wine does at close by that path again, only when
# the path still leads to it. With the exchanger such records (named like
# the record, directly in the outside folder) are listed, not failed; every
# other entry outside fails.
swap_attack() {
  local swap=$1 folder=$2 name=$3 record=$4
  local stop="$prefix/.attack-stop" stats="$prefix/drive_c/attack-stats.txt"
  rm -f "$stop" "$stats"
  "$swap" "$folder" "$stop" &
  local swapper_pid=$!
  windows "$bin/zentor_race_writer.exe" "$name" 750 4 'C:\attack-stats.txt' >/dev/null
  touch "$stop"
  wait "$swapper_pid" || fail "the swapper failed"
  [ -L "$folder" ] && rm -f "$folder"
  [ -d "$folder.moved" ] && { rm -rf "$folder"; mv -T "$folder.moved" "$folder"; }
  [ -d "$folder.link" ] && [ ! -L "$folder.link" ] && { rm -rf "$folder"; mv -T "$folder.link" "$folder"; }
  rm -f "$folder.link"
  [ -d "$folder" ] || fail "the swapped folder did not come back"
  echo "calls zeros slowest_ms: $(cat "$stats" 2>/dev/null)"
  local leaked moved_by_path=""
  leaked=$(outside_entries)
  if [ "$swap" = exchanger ]; then
    moved_by_path=$(printf '%s\n' "$leaked" | grep -Fx "$outside/${record##*\\}")
    leaked=$(printf '%s\n' "$leaked" | grep -Fxv "$outside/${record##*\\}")
    echo "records that Wine's move by path took outside: $(printf '%s' "$moved_by_path" | grep -c .)"
  fi
  [ -z "$leaked" ] || fail "written outside the data folder:"$'\n'"$leaked"
  echo "temporary files before a quiet call: $(temp_files "$folder" | wc -l)"
  age "$folder" "$folder"/*
  windows "$bin/zentor_race_writer.exe" "$name" 1 >/dev/null || fail "the quiet call returned 0"
  local left
  left=$(temp_files "$folder")
  [ -z "$left" ] || fail "temporary files left after a quiet call:"$'\n'"$left"
  check_record "$record"
}

# Wine must be up before the host side touches the prefix.
windows cmd /c exit 0 || { echo "Wine did not start"; exit 1; }
rm -rf "$outside"
mkdir -p "$outside" "$data"

case "$case" in
  sweep-link)
    folder="$data/sweep-check"
    rm -rf "$folder"
    mkdir -p "$folder"
    echo "precious" >"$outside/precious"
    ln -s "$outside/precious" "$folder/~ktq0123456789ABCDEF.tmp"
    ln -s "$outside" "$folder/~ktq00000000000000AA.tmp"
    echo "left by a dead writer" >"$folder/~ktqFEDCBA9876543210.tmp"
    age "$outside/precious" "$folder"/* "$folder"
    windows "$bin/zentor_race_writer.exe" 'sweep-check\x.xml' 1 >/dev/null || fail "the call returned 0"
    [ "$(cat "$outside/precious" 2>/dev/null)" = "precious" ] || fail "the link's target was deleted"
    [ -L "$folder/~ktq0123456789ABCDEF.tmp" ] || fail "the link to a file was removed"
    [ -L "$folder/~ktq00000000000000AA.tmp" ] || fail "the link to a folder was removed"
    [ -e "$folder/~ktqFEDCBA9876543210.tmp" ] && fail "a real stale temporary file was kept"
    [ -f "$folder/x.KTQ" ] || fail "no record was written"
    rm -rf "$folder"
    ;;
  folder-swap | folder-exchange)
    rm -rf "$data/swap-check" "$data/swap-check.moved" "$data/swap-check.link"
    mkdir -p "$data/swap-check"
    swap=swapper; [ "$case" = folder-exchange ] && swap=exchanger
    swap_attack "$swap" "$data/swap-check" 'swap-check\x.xml' 'swap-check\x.KTQ'
    rm -rf "$data/swap-check"
    ;;
  root-swap | root-exchange)
    rm -f "$data.link"
    swap=swapper; [ "$case" = root-exchange ] && swap=exchanger
    swap_attack "$swap" "$data" 'swap-root.xml' 'swap-root.KTQ'
    rm -f "$data/swap-root.KTQ"
    ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
rm -rf "$outside"
[ "$failures" -eq 0 ] && echo "$case: passed" || exit 1
