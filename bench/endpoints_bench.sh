#!/usr/bin/env bash
# Upload -> convert -> download of a GeoPackage of 1,000,000 points through
# the API of a running quarvel, against the same ogr2ogr run directly in the
# same sandbox; and upload throughput against a file copy on the same disk.
#
#   bench/endpoints_bench.sh [path/to/quarvel]
#
# Run on purpose only; it takes minutes and several hundred MB of disk.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QUARVEL_BUILD_DIR:-$root/build}/src/cmd/mirelo/quarvel}
rootfs=${MIRELO_GDAL_ROOTFS:-/var/cache/quarvel/gdal-rootfs}
points=${BENCH_POINTS:-1000000}
# The system interpreter: a version manager's shim can take seconds to start.
py=/usr/bin/python3
[ -x "$bin" ] || { echo "no quarvel binary at $bin" >&2; exit 1; }
[ -x "$rootfs/usr/bin/ogr2ogr" ] || { echo "no GDAL rootfs at $rootfs" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-bench-XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

echo "building $points points..."
awk -v n="$points" 'BEGIN { print "id,name,x,y"; srand(1);
  for (i = 0; i < n; i++) printf "%d,p%d,%.6f,%.6f\n", i, i, rand()*360-180, rand()*170-85 }' \
  > "$work/points.csv"
ogr2ogr -q -f GPKG -a_srs EPSG:4326 -nln points "$work/points.gpkg" "$work/points.csv" \
  -oo X_POSSIBLE_NAMES=x -oo Y_POSSIBLE_NAMES=y -oo AUTODETECT_TYPE=YES
rm -f "$work/points.csv"
size=$(stat -c %s "$work/points.gpkg")
echo "input: $size bytes"

port=$("$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/data"
env -i PATH=/usr/bin:/bin HOME="$work" MIRELO_DATA_DIR="$work/data" \
  MIRELO_LISTEN_ADDR="127.0.0.1:$port" MIRELO_GDAL_ENGINE=sandbox \
  MIRELO_GDAL_ROOTFS="$rootfs" MIRELO_MAX_UPLOAD_MB=4096 \
  MIRELO_BOOTSTRAP_ADMIN_USERNAME=admin MIRELO_BOOTSTRAP_ADMIN_PASSWORD=bench-secret-1 \
  MIRELO_COOKIE_SECURE=false "$bin" > "$work/server.log" 2>&1 &
pid=$!
base="http://127.0.0.1:$port"
for _ in $(seq 300); do curl -fs "$base/api/v1/system" >/dev/null && break; sleep 0.2; done
jar="$work/jar"
curl -fs -c "$jar" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-secret-1"}' "$base/api/v1/auth/login" >/dev/null
# The bootstrap administrator's first password change.
curl -fs -b "$jar" -c "$jar" -H 'Content-Type: application/json' \
  -d '{"current_password":"bench-secret-1","password":"bench-secret-2"}' \
  "$base/api/v1/auth/change-password" >/dev/null || true

runs=${BENCH_RUNS:-7}
# The smaller of two times.
least() { if [ -z "$1" ] || (( $(echo "$2 < $1" | bc -l) )); then echo "$2"; else echo "$1"; fi; }

# The two paths run alternately, so that a busy moment of the machine hits
# both alike; each figure is the best of $runs runs.
mkdir -p "$work/direct/work/tmp"
cp "$work/points.gpkg" "$work/direct/in.gpkg"
api=
direct=
for _ in $(seq "$runs"); do
  # Through the API: one multipart convert (upload, inspect, convert), then
  # the download; each request timed by its client from its first byte sent
  # to the last byte of its answer received. The upload goes through a small
  # sendfile client (curl -F sends the file in 64 KiB pieces); reading the
  # job's answer between the two requests is not timed (a Python start-up
  # here costs more than the server's whole overhead).
  read -r _sent conv_time < <("$py" "$root/bench/upload_client.py" 127.0.0.1 "$port" \
    "$work/points.gpkg" /api/v1/convert "$jar" "$work/convert.out" output_format=GeoJSON)
  url=$("$py" -c 'import json,sys; raw=open(sys.argv[1],"rb").read(); head,_,body=raw.partition(b"\r\n\r\n")
assert b" 200 " in head.split(b"\r\n")[0], head
print(json.loads(body)["download_url"])' "$work/convert.out")
  dl_time=$(curl -fsS -b "$jar" -H "Origin: $base" -o "$work/api.geojson" -w '%{time_total}' "$base$url")
  api=$(least "$api" "$(echo "$conv_time + $dl_time" | bc -l)")
  rm -f "$work/api.geojson"

  # The same conversion, the same arguments, run directly in the sandbox.
  rm -f "$work/direct/out.json"
  t0=$(now)
  env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp \
    LANG=C.UTF-8 CPL_TMPDIR=/workspace/work/tmp GDAL_HTTP_MAX_RETRY=0 \
    CPL_VSIL_CURL_ALLOWED_EXTENSIONS= GDAL_DISABLE_READDIR_ON_OPEN=EMPTY_DIR CPL_CURL_VERBOSE=NO \
    bwrap --ro-bind "$rootfs" / --proc /proc --dev /dev --size 67108864 --tmpfs /tmp \
    --bind "$work/direct" /workspace --chdir /workspace --unshare-all --die-with-parent \
    --new-session --cap-drop ALL -- ogr2ogr -overwrite -f GeoJSON out.json in.gpkg points
  t1=$(now)
  direct=$(least "$direct" "$(elapsed "$t0" "$t1")")
done

# Upload throughput: the time the request body of an inspect takes to send
# (the server reads it as it comes; its inspection starts after the last
# byte) against a copy of the file on the same disk: `cp` then `sync`, the
# file written to the disk. `cp` alone is printed beside it: it only copies
# within the page cache (copy_file_range, one copy in the kernel), while an
# upload crosses the loopback socket and is written by the server, and
# neither waits for the disk.
best_upload=
for _ in $(seq "$runs"); do
  read -r sent _answered < <("$py" "$root/bench/upload_client.py" 127.0.0.1 "$port" \
    "$work/points.gpkg" /api/v1/inspect "$jar" "$work/inspect.out")
  head -1 "$work/inspect.out" | grep -q ' 200 ' || { echo "inspect failed" >&2; exit 1; }
  best_upload=$(least "$best_upload" "$sent")
done
upload=$best_upload
copy=
synced=
for _ in $(seq "$runs"); do
  rm -f "$work/copy.gpkg"
  t0=$(now)
  cp "$work/points.gpkg" "$work/copy.gpkg"
  t1=$(now)
  sync "$work/copy.gpkg"
  t2=$(now)
  copy=$(least "$copy" "$(elapsed "$t0" "$t1")")
  synced=$(least "$synced" "$(elapsed "$t0" "$t2")")
done

printf 'api path:       %.2f s\n' "$api"
printf 'direct ogr2ogr: %.2f s\n' "$direct"
printf 'ratio:          %.3f (target <= 1.15)\n' "$(echo "$api / $direct" | bc -l)"
printf 'upload:         %.2f s (%.1f MB/s)\n' "$upload" "$(echo "$size / $upload / 1000000" | bc -l)"
printf 'cp + sync:      %.2f s (%.1f MB/s); cp alone %.2f s\n' "$synced" "$(echo "$size / $synced / 1000000" | bc -l)" "$copy"
printf 'upload/copy:    %.1f%% of cp + sync (target >= 80%%); %.1f%% of cp alone\n' \
  "$(echo "100 * $synced / $upload" | bc -l)" "$(echo "100 * $copy / $upload" | bc -l)"
