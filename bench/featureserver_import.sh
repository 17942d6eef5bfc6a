#!/usr/bin/env bash
# Time and memory of a FeatureServer layer import through the server
# (POST /api/v1/import/featureserver: offset paging through the Esri JSON
# pages, the streaming GeoJSON writer, the GeoPackage conversion and the
# inspection), against the host's ogr2ogr reading the same layer of the same
# fake service directly (ESRIJSON driver, its own paging) into a GeoPackage,
# and into GeoJSON alone. Alternating rounds per size; prints the medians,
# the ratio and the peak resident memory of each side.
#
#   bench/featureserver_import.sh [path/to/quarvel]
#
# Run on purpose only, as root: the server's address guard refuses loopback,
# so everything runs inside a private network namespace whose lo also
# carries 11.33.0.1, where tests/fakes/featureserver.py serves the layer
# (each page encoded once, then from memory, after a warm-up pass).
# Settings: BENCH_SIZES ("100000 1000000"), BENCH_ROUNDS (3); the cores of
# the server and ogr2ogr BENCH_CPUS (0-1), of the fake BENCH_FAKE_CPUS (2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QUARVEL_BUILD_DIR:-$root/build}/src/cmd/mirelo/quarvel}
bin=$(readlink -f "$bin")
rootfs=${MIRELO_GDAL_ROOTFS:-/var/cache/quarvel/gdal-rootfs}
sizes=${BENCH_SIZES:-"100000 1000000"}
rounds=${BENCH_ROUNDS:-3}
cpus=${BENCH_CPUS:-0-1}
fake_cpus=${BENCH_FAKE_CPUS:-2}
addr=11.33.0.1
py=/usr/bin/python3

if [ -z "${QUARVEL_BENCH_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "run as root: the bench needs a private network namespace" >&2; exit 1; }
  for tool in unshare ip ogr2ogr taskset curl /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
  done
  [ -x "$bin" ] || { echo "no quarvel binary at $bin" >&2; exit 1; }
  [ -x "$rootfs/usr/bin/ogr2ogr" ] || { echo "no GDAL rootfs at $rootfs" >&2; exit 1; }
  exec unshare --net --mount env QUARVEL_BENCH_NETNS=1 "$0" "$bin"
fi

ip link set lo up
ip addr add "$addr/32" dev lo

work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-fsbench-XXXXXX")
chmod 755 "$work"
pid=
fake_pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
now() { date +%s.%N; }
hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

start_fake() {  # features
  [ -n "$fake_pid" ] && { kill "$fake_pid"; wait "$fake_pid" 2>/dev/null || true; }
  FEATURESERVER_BENCH_FEATURES=$1 taskset -c "$fake_cpus" "$py" "$root/tests/fakes/featureserver.py" \
    "$addr" 0 > "$work/fake.port" &
  fake_pid=$!
  for _ in $(seq 100); do [ -s "$work/fake.port" ] && break; sleep 0.1; done
  fake_port=$(head -1 "$work/fake.port")
  service="http://$addr:$fake_port/arcgis/rest/services/Bench/FeatureServer"
  query="$service/0/query?where=1%3D1&outFields=*&f=json"
}

start_server() {
  [ -n "$pid" ] && { kill "$pid"; wait "$pid" 2>/dev/null || true; }
  rm -rf "$work/data"
  mkdir -p "$work/data"
  port=$(free_port)
  env -i PATH=/usr/bin:/bin HOME="$work" MIRELO_DATA_DIR="$work/data" \
    MIRELO_LISTEN_ADDR="127.0.0.1:$port" MIRELO_GDAL_ENGINE=sandbox \
    MIRELO_GDAL_ROOTFS="$rootfs" MIRELO_FEATURESERVER_MAX_BYTES=4294967296 \
    MIRELO_BOOTSTRAP_ADMIN_USERNAME=admin MIRELO_BOOTSTRAP_ADMIN_PASSWORD=bench-secret-1 \
    MIRELO_COOKIE_SECURE=false taskset -c "$cpus" "$bin" > "$work/server.log" 2>&1 &
  pid=$!
  base="http://127.0.0.1:$port"
  for _ in $(seq 300); do curl -fs "$base/api/v1/system" >/dev/null && break; sleep 0.2; done
  jar="$work/jar"
  curl -fs -c "$jar" -H 'Content-Type: application/json' \
    -d '{"username":"admin","password":"bench-secret-1"}' "$base/api/v1/auth/login" >/dev/null
  curl -fs -b "$jar" -c "$jar" -H 'Content-Type: application/json' \
    -d '{"current_password":"bench-secret-1","password":"bench-secret-2"}' \
    "$base/api/v1/auth/change-password" >/dev/null || true
  cookie=$(awk -F'\t' '$6 == "mirelo_session" { print $7 }' "$jar")
  [ -n "$cookie" ] || { echo "sign-in failed" >&2; exit 1; }
}

import_once() {  # features; prints seconds
  local t0 t1 out
  t0=$(now)
  out=$(curl -s -H "Cookie: mirelo_session=$cookie" -H 'Content-Type: application/json' \
    -d "{\"url\":\"$service\",\"layer_id\":0}" "$base/api/v1/import/featureserver")
  t1=$(now)
  "$py" -c 'import json,sys
j = json.loads(sys.argv[1]); j = j.get("job", j)
ok = j.get("status") == "completed" and j["layers"][0]["feature_count"] == int(sys.argv[2])
sys.exit(0 if ok else 1)' "$out" "$1" || { echo "import failed: ${out:0:600}" >&2; exit 1; }
  rm -rf "$work/data/jobs/"*
  echo "$t1 - $t0" | bc -l
}

ogr_once() {  # format extension; prints "seconds peak_kib"
  rm -f "$work/ogr.$2"
  taskset -c "$cpus" /usr/bin/time -f '%e %M' -o "$work/ogr.time" \
    ogr2ogr -f "$1" "$work/ogr.$2" "ESRIJSON:$query" 2> "$work/ogr.err" ||
    { echo "ogr2ogr failed:" >&2; head -c 600 "$work/ogr.err" >&2; exit 1; }
  cat "$work/ogr.time"
}

echo "sizes: $sizes; $rounds rounds; server and ogr2ogr on cores $cpus, the fake on $fake_cpus"
printf '%-9s %10s %10s %10s %8s %12s %12s %12s\n' features import_s ogr_gpkg_s ogr_json_s ratio \
  server_MiB ogr_gpkg_MiB ogr_json_MiB
for n in $sizes; do
  start_fake "$n"
  start_server
  idle=$(hwm_kib "$pid")
  # Warm-up: every page the two clients ask for is encoded once here.
  import_once "$n" >/dev/null
  ogr_once GPKG gpkg >/dev/null
  imp= gpkg= json= gpkg_mem=0 json_mem=0
  for r in $(seq "$rounds"); do
    if [ $((r % 2)) = 1 ]; then
      imp+="$(import_once "$n") "
      read -r t m < <(ogr_once GPKG gpkg)
    else
      read -r t m < <(ogr_once GPKG gpkg)
      imp+="$(import_once "$n") "
    fi
    gpkg+="$t "
    [ "$m" -gt "$gpkg_mem" ] && gpkg_mem=$m
    read -r t m < <(ogr_once GeoJSON geojson)
    json+="$t "
    [ "$m" -gt "$json_mem" ] && json_mem=$m
  done
  peak=$(hwm_kib "$pid")
  mi=$(median <<< "$imp")
  mg=$(median <<< "$gpkg")
  mj=$(median <<< "$json")
  printf '%-9s %10.2f %10.2f %10.2f %8.2f %12.1f %12.1f %12.1f\n' "$n" "$mi" "$mg" "$mj" \
    "$(echo "$mg / $mi" | bc -l)" "$(echo "$peak / 1024" | bc -l)" \
    "$(echo "$gpkg_mem / 1024" | bc -l)" "$(echo "$json_mem / 1024" | bc -l)"
  echo "  (server resident peak at start: $(echo "$idle / 1024" | bc -l | xargs printf '%.1f') MiB)"
done
echo "ratio: ogr2ogr to GeoPackage time / server import time (above 1: the server is faster)"
echo "target: ratio >= 1.0 at 10^6 features; server peak flat in the feature count"
