#!/bin/bash
# collector.sh PACKAGES WORK README SYSTEMD_ANALYZE SYSTEMD_SYSUSERS PYTHON
# The ktq package's collector service, from the packages in PACKAGES:
# - systemd-analyze verify passes both units without a word, offline, with
#   ExecStart pointing at the unpacked wrapper and man:ktq(1) at the
#   unpacked man page, and no maintainer script enables or starts them;
# - the sysusers.d file makes the user ktq, at home in the service's
#   StateDirectory, in a scratch root (not on this machine);
# - the wrapper refuses a DB holding a password, a path that is not
#   absolute, a yes/no setting that is neither, and (with the shipped
#   settings, as installed) an empty path list, each before ktq runs;
# - as root: run as a system user ktq (a throwaway one made here when the
#   machine has none), the wrapper collects a scratch fleet into SQLite and
#   writes the page; a second run adds nothing; a run after a record has
#   gone prunes its row;
# - the README holds the shipped settings file unchanged.
# Without root the run as ktq is skipped (exit 77) after the other checks.
set -euo pipefail
packages=$1 work=$2 readme=$3 systemd_analyze=$4 systemd_sysusers=$5 python=$6
source "$(dirname "$0")/collector_steps.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The run as ktq needs every folder on its way open to that user, which the
# build tree's may not be.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ktq-collector.XXXXXX")
cleanup() {
  rm -rf "$scratch"
  collector_user_remove
}
trap cleanup EXIT
chmod 0755 "$scratch"
rm -rf "$work"
mkdir -p "$work"

root=$scratch/root
mkdir "$root"
collector_unpack "$packages" "$root"
ktq=$root/usr/bin/ktq
wrapper=$root/usr/libexec/ktq/collect-and-report
units=$root/lib/systemd/system
[ -x "$ktq" ] && [ -x "$wrapper" ] || fail "the packages hold no $ktq or $wrapper"

# --- the units, as systemd reads them ---------------------------------------
mkdir "$work/units"
for unit in ktq-collect.service ktq-collect.timer; do
  sed "s|^ExecStart=/usr/|ExecStart=$root/usr/|" "$units/$unit" >"$work/units/$unit"
done
grep -qx "ExecStart=$wrapper" "$work/units/ktq-collect.service" ||
  fail "ktq-collect.service does not run /usr/libexec/ktq/collect-and-report"
if ! output=$(cd "$work/units" && MANPATH="$root/usr/share/man" "$systemd_analyze" verify \
  ./ktq-collect.service ./ktq-collect.timer 2>&1) || [ -n "$output" ]; then
  fail "systemd-analyze verify finds in the units:"$'\n'"$output"
fi
echo "systemd-analyze verify: both units clean"
# Installing enables nothing: no maintainer script calls systemctl or its
# Debian helpers.
dpkg-deb -e "$packages"/ktq_*.deb "$work/control"
if grep -l -E 'systemctl|deb-systemd|invoke-rc.d' "$work/control"/* 2>/dev/null; then
  fail "a maintainer script of ktq enables or starts a unit"
fi

# --- the user, made by its sysusers.d file in a scratch root ----------------
mkdir -p "$work/sysroot/etc"
output=$("$systemd_sysusers" --root="$work/sysroot" "$root/usr/lib/sysusers.d/ktq.conf" 2>&1) ||
  fail "systemd-sysusers refuses the sysusers.d file:"$'\n'"$output"
passwd_line=$(grep '^ktq:' "$work/sysroot/etc/passwd") || fail "sysusers.d made no user ktq"
IFS=: read -r _ _ _ _ _ home shell <<<"$passwd_line"
[ "$home" = /var/lib/ktq ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "the user ktq is not at home in /var/lib/ktq without a shell: $passwd_line"
grep -qx 'StateDirectory=ktq' "$units/ktq-collect.service" &&
  grep -qx 'User=ktq' "$units/ktq-collect.service" ||
  fail "ktq-collect.service does not run as ktq with /var/lib/ktq its state"
echo "sysusers.d: $passwd_line"

# --- the README shows the settings file as shipped --------------------------
conf=$root/etc/ktq/collect.conf
readme_text=$(<"$readme")
conf_text=$(<"$conf")
[[ $readme_text == *"$conf_text"* ]] || fail "the README does not hold /etc/ktq/collect.conf unchanged"

# Runs the wrapper with the settings of the file $1, as the user ktq when
# $2 is "ktq"; status in wrapper_status, output in $work/out and $work/err.
run_wrapper() {
  collector_run "$wrapper" "$1" "$scratch/state" "$work/out" "$work/err" "${2:-}"
}

# Fails unless the wrapper refused with status 2 and its own message $1,
# without running ktq (whose messages start "ktq:").
expect_refusal() {
  [ "$wrapper_status" -eq 2 ] && grep -qF "collect-and-report: $1" "$work/err" &&
    ! grep -q '^ktq:' "$work/err" ||
    fail "the wrapper did not refuse with '$1' (status $wrapper_status): $(cat "$work/err")"
}

# --- refusals ----------------------------------------------------------------
run_wrapper "$conf"
expect_refusal "PATHS names no folder to collect"
refused=(
  "DB=host=db.example dbname=fleet user=ktq password=secret|DB holds a password (password=)"
  "DB=postgresql://ktq:secret@db.example/fleet|DB holds a password (user:password@)"
  "PATHS=$scratch/fleet:relative/fleet|PATHS entry 'relative/fleet' is not an absolute path"
  "PRUNE=sometimes|PRUNE must be yes or no, not 'sometimes'"
)
for row in "${refused[@]}"; do
  printf '%s\n' "DB=$scratch/state/fleet.db" "PATHS=$scratch/fleet" \
    "${row%%|*}" >"$work/refused.conf"
  run_wrapper "$work/refused.conf"
  expect_refusal "${row#*|}"
done
[ ! -e "$scratch/state" ] || fail "a refused run left $scratch/state"
echo "refused: an empty PATHS, a password in DB (two forms), a relative path, PRUNE=sometimes"

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the run as the user ktq needs root (to switch to that user)"
  exit 77
fi

# --- a scratch fleet collected as the user ktq -------------------------------
collector_user
export ZENTOR_ROOT=$scratch/machine
"$ktq" settings set InstallDate now >/dev/null
"$ktq" settings set guid '{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' >/dev/null
for name in alpha beta gamma; do
  "$ktq" write "$name.xml" "survey $name" >/dev/null
done
records=$ZENTOR_ROOT/var/lib/KestrinZentor
mkdir -p "$scratch/fleet/pc one" "$scratch/fleet/pc2"
cp -p "$records/alpha.KTQ" "$records/beta.KTQ" "$scratch/fleet/pc one/"
cp -p "$records/gamma.KTQ" "$scratch/fleet/pc2/"
chmod -R a+rX "$scratch/fleet"
install -d -o ktq -g ktq -m 0750 "$scratch/state"
db=$scratch/state/fleet.db
page=$scratch/state/fleet.html
printf '%s\n' "# two PCs, one with a space in its name; a site that looks like an option" "DB=$db" \
  "PATHS=$scratch/fleet/pc one:$scratch/fleet/pc2:" "SITE=-lyon east" "PRUNE=yes" \
  "REPORT=$page" >"$work/fleet.conf"

# Prints "records sites runs added unchanged pruned" of the database.
database_counts() {
  "$python" - "$db" <<'EOF'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
records, sites = db.execute("SELECT count(*), group_concat(DISTINCT site) FROM records").fetchone()
runs, = db.execute("SELECT count(*) FROM collect_runs").fetchone()
last = db.execute("SELECT added, unchanged, pruned FROM collect_runs ORDER BY run DESC LIMIT 1").fetchone()
print(records, sites, runs, *last)
EOF
}

# One run as ktq, expecting the database's counts $1 and the page's total $2.
collect_as_ktq() {
  rm -f "$page"
  run_wrapper "$work/fleet.conf" ktq
  [ "$wrapper_status" -eq 0 ] ||
    fail "the wrapper as ktq exited $wrapper_status: $(cat "$work/out" "$work/err")"
  counts=$(database_counts)
  [ "$counts" = "$1" ] || fail "the database holds '$counts', expected '$1'"
  [ "$(stat -c %U "$db") $(stat -c %U "$page")" = "ktq ktq" ] ||
    fail "the database or the page is not the user ktq's"
  grep -qF "id=\"records-total\">$2<" "$page" || fail "the page does not count $2 records"
  echo "run as ktq: $(head -n 1 "$work/out")"
}
collect_as_ktq "3 -lyon east 1 3 0 0" 3
collect_as_ktq "3 -lyon east 2 0 3 0" 3
rm "$scratch/fleet/pc2/gamma.KTQ"
collect_as_ktq "2 -lyon east 3 0 2 1" 2
echo "collected 3 records as ktq, added nothing the second time, pruned the one gone"
