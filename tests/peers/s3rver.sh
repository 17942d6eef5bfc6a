#!/usr/bin/env bash
# s3rver (npm devDependency) on a free port of 127.0.0.1, for tests.
#   s3rver.sh start DIR [ADDRESS]   starts a server in DIR listening on
#                                   ADDRESS (127.0.0.1) and writes DIR/peer.env
#   s3rver.sh stop DIR    stops it and removes DIR
# The bucket "qb" exists from the start; buckets are addressed path-style
# only (any host name is accepted). s3rver accepts the access key id
# S3RVER only and does not verify signatures or honour If-None-Match, so
# signing and conditional writes are tested elsewhere. peer.env holds
# PEER_HOST, PEER_PORT, PEER_BUCKET, PEER_ACCESS_KEY, PEER_SECRET_KEY and
# PEER_LOG.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/lib.sh"
cmd=${1:?start|stop}
dir=${2:?directory}
addr=${3:-127.0.0.1}
run_as=nobody
bin="$root/node_modules/.bin/s3rver"

case "$cmd" in
start)
  [ -x "$bin" ] || { echo "s3rver is not installed (npm ci)" >&2; exit 1; }
  mkdir -p "$dir/data"
  dir=$(cd "$dir" && pwd)
  port=$(free_port)
  args=(-d "$dir/data" -a "$addr" -p "$port" --silent --no-vhost-buckets --configure-bucket qb)
  if [ "$(id -u)" -eq 0 ]; then
    chown -R "$run_as" "$dir"
    chmod 0755 "$dir"
    setsid setpriv --reuid "$run_as" --regid nogroup --clear-groups \
      node "$bin" "${args[@]}" >"$dir/s3rver.log" 2>&1 </dev/null &
  else
    setsid node "$bin" "${args[@]}" >"$dir/s3rver.log" 2>&1 </dev/null &
  fi
  echo $! > "$dir/server.pid"
  if ! wait_for_port "$addr" "$port" 30; then
    cat "$dir/s3rver.log" >&2
    exit 1
  fi
  cat > "$dir/peer.env" <<ENV
PEER_HOST=$addr
PEER_PORT=$port
PEER_BUCKET=qb
PEER_ACCESS_KEY=S3RVER
PEER_SECRET_KEY=S3RVER
PEER_LOG=$dir/s3rver.log
ENV
  cat "$dir/peer.env"
  ;;
stop)
  if [ -f "$dir/server.pid" ]; then
    kill "$(cat "$dir/server.pid")" 2>/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR [ADDRESS]" >&2
  exit 2
  ;;
esac
