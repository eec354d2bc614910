#!/bin/bash
# A scratch PostgreSQL server for the collect tests, on a unix socket in its
# own folder and on no network port.
#   pg_server.sh start STATE   starts one and writes its folder into STATE
#   pg_server.sh stop STATE    stops every server under that folder, removes it
# PostgreSQL refuses to run as root: as root the server runs as nobody, in a
# folder under /tmp that nobody can reach.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
action=$1
state=$2

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

stop_all() {
  local top=$1
  [ -d "$top" ] || return 0
  for data in "$top"/*/data; do
    [ -f "$data/postmaster.pid" ] && as_owner "$bin/pg_ctl" -D "$data" -m immediate -w stop \
      >/dev/null 2>&1 || true
  done
  rm -rf "$top"
}

case "$action" in
  start)
    # A server left by a run that was killed goes first.
    if [ -f "$state" ]; then stop_all "$(cat "$state")"; fi
    top=$(mktemp -d /tmp/ktq-pg.XXXXXXXX)
    chmod 755 "$top"
    echo "$top" > "$state"
    "$(dirname "$0")/pg_instance.sh" "$top/shared"
    ;;
  stop)
    if [ -f "$state" ]; then stop_all "$(cat "$state")"; rm -f "$state"; fi
    ;;
  *) echo "usage: $0 start|stop STATE" >&2; exit 2 ;;
esac
