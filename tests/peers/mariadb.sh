#!/usr/bin/env bash
# MariaDB 10.11 on a free port of 127.0.0.1, for tests.
#   mariadb.sh start DIR   starts a server in DIR and writes DIR/peer.env
#   mariadb.sh stop DIR    stops it and removes DIR
# peer.env holds PEER_HOST, PEER_PORT, PEER_USER, PEER_PASSWORD, PEER_DATABASE;
# the database holds one small spatial table, roads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
cmd=${1:?start|stop}
dir=${2:?directory}
run_as=mysql

case "$cmd" in
start)
  mkdir -p "$dir"
  port=$(free_port)
  password=$(random_password)
  [ "$(id -u)" -eq 0 ] && chown "$run_as" "$dir"
  mariadb-install-db --no-defaults --user="$run_as" --datadir="$dir/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  mariadbd --no-defaults --user="$run_as" --datadir="$dir/data" \
    --bind-address=127.0.0.1 --port="$port" --socket="$dir/mysqld.sock" \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" \
    --skip-name-resolve --innodb-flush-log-at-trx-commit=0 >/dev/null 2>&1 &
  if ! wait_for_port 127.0.0.1 "$port" 60; then
    cat "$dir/error.log" >&2 || true
    exit 1
  fi
  for _ in $(seq 1 50); do [ -S "$dir/mysqld.sock" ] && break; sleep 0.1; done
  mariadb --no-defaults --socket="$dir/mysqld.sock" -u root <<SQL
CREATE DATABASE gis;
CREATE USER 'quarvel'@'%' IDENTIFIED BY '$password';
GRANT ALL ON gis.* TO 'quarvel'@'%';
CREATE TABLE gis.roads (id INT PRIMARY KEY, name VARCHAR(40), geom GEOMETRY NOT NULL);
INSERT INTO gis.roads VALUES (1, 'a', ST_GeomFromText('POINT(1 2)'));
FLUSH PRIVILEGES;
SQL
  cat > "$dir/peer.env" <<ENV
PEER_HOST=127.0.0.1
PEER_PORT=$port
PEER_USER=quarvel
PEER_PASSWORD=$password
PEER_DATABASE=gis
ENV
  cat "$dir/peer.env"
  ;;
stop)
  if [ -f "$dir/mysqld.pid" ]; then
    kill "$(cat "$dir/mysqld.pid")" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$(cat "$dir/mysqld.pid" 2>/dev/null)" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$dir"
  ;;
*) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
esac
