#!/bin/bash
# fleet_to_page.sh PACKAGES WINDOWS_TREE WINDOWS32_TREE WORK WINE_RUN WINE_PREFIX
#                  CONSUMER_SOURCE MINGW_CC MINGW32_CC PYTHON
# A fleet of 1,000 machines from each PC's copy step to one page:
# - records written by the port (the packaged ktq write) and by both
#   installed DLLs under Wine (the consumer program built against each
#   width), whose files are the seeds of every machine's data folder;
# - the first 100 machines' data folders copied to the share by the
#   installed copy-records.cmd under Wine, each run as a PC of its own name
#   (%COMPUTERNAME%) and %ProgramData%, to a drive letter standing for the
#   share; the other 900 machine folders made on the share directly;
#   every tenth machine's records over a month old, so that it is quiet;
# - the packaged collector wrapper run as the service runs it (as the user
#   ktq when root), with the shipped /etc/ktq/collect.conf set up as the
#   README tells an operator: a site per machine folder, one database, one
#   page; three runs: the first loads the fleet, then a machine folder is
#   renamed, and a run without PRUNE keeps its old site's rows beside the
#   new site's, and one with PRUNE=yes removes them;
# - after each run the database and the page hold the sites, their record
#   counts, the quiet sites and the busiest sites with "N others" that the
#   fleet was made with (fleet_share.py check).
# Prints how long each step took.
set -uo pipefail
packages=$1 windows_tree=$2 windows32_tree=$3 work=$4 wine_run=$5 prefix=$6
consumer_source=$7 mingw_cc=$8 mingw32_cc=$9 python=${10}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/collector_steps.sh"
guid="{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"
machines=1000
through_copy=100

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
started=$(date +%s.%N)
step=$started
# Prints what the step since the last call did and how long it took.
took() {
  local now
  now=$(date +%s.%N)
  awk -v from="$step" -v to="$now" -v what="$*" 'BEGIN { printf "%6.2f s  %s\n", to - from, what }'
  step=$now
}

# The run as ktq needs every folder on its way open to that user.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ktq-fleet.XXXXXX")
drive=$prefix/dosdevices/f:
cleanup() {
  rm -f "$drive"
  rm -rf "$scratch"
  collector_user_remove
}
trap cleanup EXIT
chmod 0755 "$scratch"
rm -rf "$work" && mkdir -p "$work" || exit 1
root=$scratch/root seeds=$scratch/seeds share=$scratch/share/fleet
mkdir -p "$root" "$seeds" "$share" "$scratch/pcs" "$scratch/temp" || exit 1
collector_unpack "$packages" "$root" || fail "cannot unpack the packages in $packages"
ktq=$root/usr/bin/ktq
wrapper=$root/usr/libexec/ktq/collect-and-report
took "unpacked the ktq and library packages"

# --- the seeds: records of the port and of both DLLs ------------------------
export ZENTOR_ROOT=$scratch/port
"$ktq" settings set InstallDate now >/dev/null && "$ktq" settings set guid "$guid" >/dev/null ||
  fail "ktq settings set"
"$ktq" write port-setup.xml "setup on the port" >/dev/null &&
  "$ktq" write port-update.xml "update on the port" >/dev/null || fail "ktq write"
cp -p "$ZENTOR_ROOT"/var/lib/KestrinZentor/*.KTQ "$seeds/"
unset ZENTOR_ROOT

windows_path() { local path=${1//\//\\}; echo "Z:$path"; }
# The consumer's records are named after it, so they are this test's own in
# the prefix that the other Windows tests share; no InstallDate there, so
# the gate lets every call through.
data=$prefix/drive_c/ProgramData/KestrinZentor
"$wine_run" "$prefix" reg add 'HKLM\Software\Kestrin\Zentor' /v guid /t REG_SZ /d "$guid" /f \
  /reg:64 >"$work/reg.txt" 2>&1 || fail "reg add: $(cat "$work/reg.txt")"
for width in x64 x86; do
  tree=$windows_tree cc=$mingw_cc
  [ "$width" = x64 ] || tree=$windows32_tree cc=$mingw32_cc
  mkdir -p "$work/$width"
  cp "$tree/bin/ZentorAppInfo.dll" "$work/$width/" || exit 1
  "$cc" -std=c11 -O2 -static "-DZENTOR_CONSUMER_NAME=\"fleet-$width\"" -I"$tree/include" \
    "$consumer_source" -L"$tree/lib" -lZentorAppInfo -o "$work/$width/fleet-writer.exe" ||
    fail "cannot build the $width writer"
  rm -f "$data/fleet-$width.KTQ" "$data/fleet-$width-ansi.KTQ"
  "$wine_run" "$prefix" "$work/$width/fleet-writer.exe" >"$work/$width/out.txt" 2>&1 ||
    fail "the $width writer under Wine: $(cat "$work/$width/out.txt")"
  cp -p "$data/fleet-$width.KTQ" "$data/fleet-$width-ansi.KTQ" "$seeds/" || exit 1
done
"$ktq" inspect --json "$seeds" >"$work/seeds.jsonl" || fail "the seeds: $(cat "$work/seeds.jsonl")"
"$python" - "$work/seeds.jsonl" <<'EOF' || fail "the seeds are not the records written"
import json, os, sys
texts = {"port-setup.KTQ": "setup on the port", "port-update.KTQ": "update on the port",
         "fleet-x64.KTQ": "Grüße from C ✓", "fleet-x64-ansi.KTQ": "from C",
         "fleet-x86.KTQ": "Grüße from C ✓", "fleet-x86-ansi.KTQ": "from C"}
found = {}
for line in open(sys.argv[1], encoding="utf-8"):
    record = json.loads(line)
    found[os.path.basename(record["file"])] = record["payload"]
    print("  seed %-19s W.%s.%s.%s %s, %s" % (os.path.basename(record["file"]), record["os"]["major"],
          record["os"]["minor"], record["os"]["build"], record["os"]["architecture_name"], record["date"]))
sys.exit(0 if found == texts else 1)
EOF
took "wrote 2 records with the port and 4 with the DLLs under Wine (2 of each width)"

# --- the machine folders ------------------------------------------------------
now=$(date +%s)
"$python" "$here/fleet_share.py" layout "$seeds" "$scratch/pcs" "$share" "$machines" \
  "$through_copy" "$now" "$work/expected.json" || fail "fleet_share.py layout"
took "made the machines' data folders"

# Each PC of the first $through_copy runs the installed copy step with its
# own name and data folder, all in one Windows command interpreter; F:
# stands for \\SERVER\SHARE.
ln -sfn "$scratch/share" "$drive" || exit 1
script=$(windows_path "$windows_tree/share/ZentorAppInfo/windows-copy/copy-records.cmd")
{
  printf '@echo off\r\nset failed=0\r\n'
  for n in $(seq 1 "$through_copy"); do
    name=$(printf 'PC-%04d' "$n")
    printf 'set "ProgramData=%s"\r\nset "COMPUTERNAME=%s"\r\nset "TEMP=%s"\r\n' \
      "$(windows_path "$scratch/pcs/$name")" "$name" "$(windows_path "$scratch/temp")"
    printf 'call "%s" "F:\\fleet"\r\nif errorlevel 1 (set /a failed+=1 & echo FAILED: %s)\r\n' \
      "$script" "$name"
  done
  printf 'exit /b %%failed%%\r\n'
} >"$scratch/copy-all.cmd"
"$wine_run" "$prefix" cmd /c "$(windows_path "$scratch/copy-all.cmd")" >"$work/copy.txt" 2>&1 ||
  fail "the copy step failed on $? PCs: $(grep FAILED "$work/copy.txt")"
took "ran the copy step under Wine on $through_copy PCs"
copied=$(find "$share" -mindepth 1 -maxdepth 1 -name 'PC-*' | wc -l)
[ "$copied" -eq "$machines" ] || fail "the share holds $copied machine folders after the copy step"
# The copies kept their times: one quiet PC's records on the share.
for file in "$scratch/pcs/PC-0003/KestrinZentor"/*; do
  [ "$(stat -c %Y "$file")" = "$(stat -c %Y "$share/PC-0003/${file##*/}")" ] ||
    fail "the copy of $file has another modification time"
done

# --- the collector: the shipped settings as the README sets them up ----------
state=$scratch/state
db=$state/fleet.db page=$state/fleet.html
as=
if [ "$(id -u)" -eq 0 ]; then
  collector_user || fail "cannot make the user ktq"
  as=ktq
  install -d -o ktq -g ktq -m 0750 "$state"
else
  mkdir -m 0750 "$state"
fi
# Sets one KEY (uncommenting it) to VALUE in collect.conf.
setting() {
  sed -i -E "s|^#?$1=.*|$1=$2|" "$work/collect.conf"
  grep -qx "$1=$2" "$work/collect.conf" || fail "the shipped collect.conf has no $1"
}
cp "$root/etc/ktq/collect.conf" "$work/collect.conf"
setting DB "$db"
setting PATHS "$share"
setting SITE_FROM_FOLDER yes
setting REPORT "$page"
setting PRUNE no

# One run of the service's command line, then the checks of fleet_share.py
# with the arguments given.
collect() {
  collector_run "$wrapper" "$work/collect.conf" "$state" "$work/out.txt" "$work/err.txt" "$as"
  [ "$wrapper_status" -eq 0 ] ||
    fail "the wrapper exited $wrapper_status: $(cat "$work/out.txt" "$work/err.txt")"
  took "collector run: $(head -n 1 "$work/out.txt")"
  "$python" "$here/fleet_share.py" check "$db" "$page" "$work/expected.json" "$seeds" "$share" \
    "$@" || exit 1
  took "checked the database and the page"
}
total=$("$python" -c 'import json, sys; print(sum(json.load(open(sys.argv[1]))["sites"].values()))' \
  "$work/expected.json")
renamed=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["sites"]["PC-0007"])' \
  "$work/expected.json")
collect --run "$total,0,0"
# PC-0007, one of the PCs of the copy step, is renamed LAB-0007.
mv "$share/PC-0007" "$share/LAB-0007" || exit 1
collect --renamed PC-0007=LAB-0007 --kept --run "$renamed,$((total - renamed)),0"
setting PRUNE yes
collect --renamed PC-0007=LAB-0007 --run "0,$total,$renamed"

step=$started
took "in all, for $machines machines and $total records"
