#!/usr/bin/env bash
# MapServer 8 serving one "roads" layer of 2,500 lines as WFS and as OGC
# API Features, behind a small CGI front, as an unprivileged user.
#   mapserver.sh start DIR [HOST]   builds the data and starts it; writes DIR/peer.env
#   mapserver.sh stop DIR           stops it and removes DIR
# HOST (default 127.0.0.1) is the address listened on and named in links.
# peer.env holds PEER_HOST, PEER_PORT, PEER_WFS_URL, PEER_OGCAPI_URL and PEER_LOG.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
cmd=${1:?start|stop}
dir=${2:?directory}
host=${3:-127.0.0.1}
run_as=nobody

case "$cmd" in
start)
  if [ ! -x /usr/lib/cgi-bin/mapserv ]; then
    echo "mapserver.sh: cgi-mapserver is not installed" >&2
    exit 1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  port=$(python3 -c 'import socket,sys; s=socket.socket(); s.bind((sys.argv[1],0)); print(s.getsockname()[1]); s.close()' "$host")
  python3 - "$dir/roads.geojson" <<'PY'
import json, sys
features = []
for i in range(2500):
    x, y = 5.0 + (i % 50) * 0.01, 45.0 + (i // 50) * 0.01
    features.append({"type": "Feature", "properties": {"road_id": i + 1, "name": f"road {i + 1}"},
                     "geometry": {"type": "LineString", "coordinates": [[x, y], [x + 0.005, y + 0.005]]}})
json.dump({"type": "FeatureCollection", "features": features}, open(sys.argv[1], "w"))
PY
  ogr2ogr -q -f GPKG "$dir/roads.gpkg" "$dir/roads.geojson" -nln roads -a_srs EPSG:4326
  rm -f "$dir/roads.geojson"
  cat > "$dir/mapserver.conf" <<CONF
CONFIG
  ENV
    MS_MAP_PATTERN "^$dir/"
  END
  MAPS
    roads "$dir/roads.map"
  END
END
CONF
  cat > "$dir/roads.map" <<MAPFILE
MAP
  NAME "roads"
  EXTENT 5 45 5.6 45.6
  PROJECTION "init=epsg:4326" END
  OUTPUTFORMAT
    NAME "geojson"
    DRIVER "OGR/GEOJSON"
    MIMETYPE "application/json"
    FORMATOPTION "FORM=SIMPLE"
    FORMATOPTION "STORAGE=memory"
  END
  WEB
    METADATA
      "ows_title" "Quarvel Roads"
      "ows_enable_request" "*"
      "oga_enable_request" "*"
      "ows_srs" "EPSG:4326"
      "wfs_onlineresource" "http://$host:$port/mapserv?map=roads"
      "oga_onlineresource" "http://$host:$port/mapserv/roads/ogcapi"
      "wfs_getfeature_formatlist" "geojson"
      "wfs_maxfeatures" "1000"
    END
  END
  LAYER
    NAME "roads"
    TYPE LINE
    STATUS ON
    CONNECTIONTYPE OGR
    CONNECTION "$dir/roads.gpkg"
    # A plain table name makes the OGC API items ignore "offset"; a
    # statement lets MapServer page it in SQL.
    DATA "SELECT * FROM roads"
    TEMPLATE "void"
    PROJECTION "init=epsg:4326" END
    METADATA
      "ows_title" "Roads"
      "gml_include_items" "all"
      "gml_featureid" "road_id"
      "wfs_maxfeatures" "1000"
    END
  END
END
MAPFILE
  chmod -R a+rX "$dir"
  setsid setpriv --reuid "$run_as" --regid nogroup --clear-groups \
    /usr/bin/python3 "$here/mapserver_front.py" "$host" "$port" "$dir/mapserver.conf" \
    >"$dir/mapserver.log" 2>&1 </dev/null &
  echo $! > "$dir/server.pid"
  if ! wait_for_port "$host" "$port" 30; then
    cat "$dir/mapserver.log" >&2
    exit 1
  fi
  cat > "$dir/peer.env" <<ENV
PEER_HOST=$host
PEER_PORT=$port
PEER_WFS_URL=http://$host:$port/mapserv?map=roads
PEER_OGCAPI_URL=http://$host:$port/mapserv/roads/ogcapi
PEER_LOG=$dir/mapserver.log
ENV
  cat "$dir/peer.env"
  ;;
stop)
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR [HOST]" >&2
  exit 2
  ;;
esac
