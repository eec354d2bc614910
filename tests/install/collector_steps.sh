# shellcheck shell=bash
# Steps of the install tests that run the collector's wrapper as the
# service runs it; sourced by collector.sh and fleet_to_page.sh.

# collector_unpack PACKAGES ROOT: the ktq package and the library's of
# PACKAGES unpacked in ROOT, where the wrapper finds ktq beside it
# (ROOT/usr/libexec/ktq/collect-and-report, ROOT/usr/bin/ktq).
collector_unpack() {
  local deb
  for deb in "$1"/ktq_*.deb "$1"/libzentor-appinfo[0-9]*_*.deb; do
    dpkg-deb -x "$deb" "$2" || return 1
  done
}

# collector_run WRAPPER SETTINGS HOME OUT ERR [ktq]: runs WRAPPER with the
# settings of the file SETTINGS as systemd's EnvironmentFile= gives them
# (each KEY=VALUE line unquoted, comments and empty lines left out) and
# nothing else of this environment but PATH and HOME, as the user ktq when
# the last argument is "ktq"; its status in wrapper_status, its output in
# the files OUT and ERR.
collector_run() {
  local wrapper=$1 file=$2 home=$3 out=$4 err=$5 as=${6:-}
  local settings=() line
  while IFS= read -r line; do
    case "$line" in '' | '#'*) continue ;; esac
    settings+=("$line")
  done <"$file"
  local as_user=()
  [ "$as" != ktq ] || as_user=(setpriv --reuid=ktq --regid=ktq --init-groups --)
  wrapper_status=0
  env -i PATH=/usr/bin:/bin HOME="$home" "${settings[@]}" "${as_user[@]}" \
    "$wrapper" >"$out" 2>"$err" || wrapper_status=$?
}

# collector_user: makes a throwaway system user ktq when the machine has
# none (and sets collector_user_made); collector_user_remove removes that
# one again. Tests that call these share the ctest lock collector_user.
collector_user_made=
collector_user() {
  getent passwd ktq >/dev/null && return 0
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin ktq || return 1
  collector_user_made=yes
  echo "made the throwaway system user ktq"
}
collector_user_remove() {
  [ -n "$collector_user_made" ] || return 0
  userdel ktq
  if getent group ktq >/dev/null; then groupdel ktq; fi
  collector_user_made=
}
