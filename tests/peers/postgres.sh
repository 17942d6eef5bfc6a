#!/usr/bin/env bash
# PostgreSQL 15 + PostGIS on a free port of 127.0.0.1, for tests.
#   postgres.sh start DIR   starts a server in DIR and writes DIR/peer.env
#   postgres.sh stop DIR    stops it and removes DIR
# peer.env holds PEER_HOST, PEER_PORT, PEER_USER, PEER_PASSWORD, PEER_DATABASE
# (a role with password authentication over TCP and a database with PostGIS).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bin=/usr/lib/postgresql/15/bin
cmd=${1:?start|stop}
dir=${2:?directory}
run_as=postgres

as_user() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$run_as" -- "$@"; else "$@"; fi
}

case "$cmd" in
start)
  mkdir -p "$dir"
  [ "$(id -u)" -eq 0 ] && chown "$run_as" "$dir"
  port=$(free_port)
  password=$(random_password)
  superpw=$(random_password)
  echo "$superpw" > "$dir/superpw"
  [ "$(id -u)" -eq 0 ] && chown "$run_as" "$dir/superpw"
  as_user "$bin/initdb" -D "$dir/data" -U postgres --auth=scram-sha-256 \
    --pwfile="$dir/superpw" -E UTF8 >"$dir/initdb.log" 2>&1
  cat >> "$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
CONF
  cat > "$dir/data/pg_hba.conf" <<CONF
local all all scram-sha-256
host all all 127.0.0.1/32 scram-sha-256
CONF
  as_user "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null
  export PGPASSWORD=$superpw
  psql_su() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres "$@"; }
  psql_su -d postgres -c "CREATE ROLE quarvel LOGIN PASSWORD '$password'" \
    -c "CREATE DATABASE gis OWNER quarvel" >/dev/null
  psql_su -d gis -c "CREATE EXTENSION postgis" >/dev/null
  cat > "$dir/peer.env" <<ENV
PEER_HOST=127.0.0.1
PEER_PORT=$port
PEER_USER=quarvel
PEER_PASSWORD=$password
PEER_DATABASE=gis
PEER_SUPERPASSWORD=$superpw
ENV
  cat "$dir/peer.env"
  ;;
stop)
  if [ -d "$dir/data" ]; then
    as_user "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
