#!/usr/bin/env bash
# QGIS Server (Debian's qgis_mapserver development server with the WMS
# module) on a free port of 127.0.0.1, for the raster preview tests.
#   qgis.sh start DIR   starts a server in DIR and writes DIR/peer.env
#   qgis.sh stop DIR    stops it and removes DIR
# It reads the project named by MAP in each request. peer.env holds
# PEER_HOST, PEER_PORT, PEER_URL (the WMS endpoint) and PEER_LOG.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
cmd=${1:?start|stop}
dir=${2:?directory}

case "$cmd" in
start)
  if [ ! -x /usr/bin/qgis_mapserver ] || [ ! -f /usr/lib/qgis/server/libwms.so ]; then
    echo "qgis.sh: qgis-server-bin and qgis-server-wms are not installed" >&2
    exit 1
  fi
  mkdir -p "$dir/home"
  dir=$(cd "$dir" && pwd)
  port=$(free_port)
  env -i PATH=/usr/bin:/bin HOME="$dir/home" LANG=C.UTF-8 TMPDIR="$dir/home" \
    XDG_RUNTIME_DIR="$dir/home" QT_QPA_PLATFORM=offscreen \
    QGIS_SERVER_LOG_STDERR=1 QGIS_SERVER_LOG_LEVEL=1 \
    setsid /usr/bin/qgis_mapserver "127.0.0.1:$port" >"$dir/qgis.log" 2>&1 </dev/null &
  echo $! > "$dir/server.pid"
  if ! wait_for_port 127.0.0.1 "$port" 60; then
    cat "$dir/qgis.log" >&2
    exit 1
  fi
  cat > "$dir/peer.env" <<ENV
PEER_HOST=127.0.0.1
PEER_PORT=$port
PEER_URL=http://127.0.0.1:$port/ows/
PEER_LOG=$dir/qgis.log
ENV
  cat "$dir/peer.env"
  ;;
stop)
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null || true
    # It writes into its HOME while it stops; remove the directory after.
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
