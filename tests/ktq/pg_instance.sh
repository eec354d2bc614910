#!/bin/bash
# Makes and starts one PostgreSQL server in FOLDER (which must not exist):
# data in FOLDER/data, its socket in FOLDER, trust for the local user ktq
# and a password (scram-sha-256) for the role guarded. Prints nothing; the
# log is FOLDER/log. As root the server runs as nobody.
#   pg_instance.sh FOLDER
#   pg_instance.sh --durable FOLDER   the same with fsync on, for measuring
#   pg_instance.sh --stop FOLDER      stops it (fast: sessions are ended)
#   pg_instance.sh --restart FOLDER   starts a stopped server of FOLDER again
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
mode=make
fsync=off
case "$1" in
  --durable) fsync=on; shift ;;
  --stop) mode=stop; shift ;;
  --restart) mode=restart; shift ;;
esac
folder=$1

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"
  else
    "$@"
  fi
}

start() {
  as_owner "$bin/pg_ctl" -D "$folder/data" -l "$folder/log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$folder' -c fsync=$fsync" start >/dev/null
  # Ready once a connection works, not only once the socket exists.
  for _ in $(seq 1 300); do
    "$bin/pg_isready" -q -h "$folder" -U ktq -d postgres && return 0
    sleep 0.1
  done
  echo "pg_instance.sh: the server in $folder did not start; see $folder/log" >&2
  exit 1
}

if [ "$mode" = restart ]; then start; exit 0; fi
if [ "$mode" = stop ]; then
  as_owner "$bin/pg_ctl" -D "$folder/data" -m fast -w stop >/dev/null
  exit 0
fi

mkdir "$folder"
[ "$(id -u)" -eq 0 ] && chown nobody:nogroup "$folder"
as_owner "$bin/initdb" -D "$folder/data" -U ktq -E UTF8 --locale=C.UTF-8 --auth-local=trust \
  >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; exit 1; }
cat > "$folder/hba" <<HBA
local all guarded scram-sha-256
local all all trust
HBA
as_owner cp "$folder/hba" "$folder/data/pg_hba.conf"
start
"$bin/psql" -q -h "$folder" -U ktq -d postgres -v ON_ERROR_STOP=1 \
  -c "CREATE ROLE guarded LOGIN SUPERUSER PASSWORD 'right horse battery'" >/dev/null
