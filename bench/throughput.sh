#!/usr/bin/env bash
# Requests per second and p99 latency of the cheap routes (GET
# /api/v1/system, GET /api/v1/auth/me with a session cookie) against nginx
# serving the same JSON as a static file, both on 127.0.0.1 under the same
# wrk load, in alternating rounds; prints the medians and the ratios.
#
#   bench/throughput.sh [path/to/quarvel]
#
# With BENCH_CONVERT=1 it then runs a conversion of a ~100 MB GeoPackage
# through the API, once unloaded and once under the same load, and prints
# both times and the failed requests of the load.
#
# Run on purpose only. Installs nothing: nginx-light and wrk come with
# scripts/install-deps.sh (scripts/deps/bench.txt). Settings:
#   BENCH_ROUNDS (4), BENCH_DURATION (5s), BENCH_THREADS (4),
#   BENCH_CONNECTIONS (50); the cores of the servers, of wrk and, for the
#   conversion, of its tool: BENCH_SERVER_CPUS (2-3 with BENCH_CONVERT,
#   else 0-3), BENCH_LOAD_CPUS (4-5), BENCH_TOOL_CPUS (0-1); BENCH_POINTS
#   (830000, about 100 MB).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-${QUARVEL_BUILD_DIR:-$root/build}/src/cmd/mirelo/quarvel}
rootfs=${MIRELO_GDAL_ROOTFS:-/var/cache/quarvel/gdal-rootfs}
rounds=${BENCH_ROUNDS:-4}
duration=${BENCH_DURATION:-5s}
threads=${BENCH_THREADS:-4}
conns=${BENCH_CONNECTIONS:-50}
convert=${BENCH_CONVERT:-0}
load_cpus=${BENCH_LOAD_CPUS:-4-5}
tool_cpus=${BENCH_TOOL_CPUS:-0-1}
if [ "$convert" = 1 ]; then server_cpus=${BENCH_SERVER_CPUS:-2-3}; else server_cpus=${BENCH_SERVER_CPUS:-0-3}; fi
points=${BENCH_POINTS:-830000}
py=/usr/bin/python3
for tool in nginx wrk taskset curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "missing $tool: run scripts/install-deps.sh (scripts/deps/bench.txt)" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$bin" ] || { echo "no quarvel binary at $bin" >&2; exit 1; }
[ -x "$rootfs/usr/bin/ogr2ogr" ] || { echo "no GDAL rootfs at $rootfs" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-throughput-XXXXXX")
chmod 755 "$work"
pid=
nginx_pid=
pinner=
cleanup() {
  [ -n "$pinner" ] && kill "$pinner" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
cpu_count() {  # cores in a taskset list such as 0-3 or 0,2
  "$py" -c 'import sys; print(sum(int(b)-int(a)+1 if "-" in p else 1 for p in sys.argv[1].split(",") for a,_,b in [p.partition("-")]))' "$1"
}

port=$(free_port)
mkdir -p "$work/data"
env -i PATH=/usr/bin:/bin HOME="$work" MIRELO_DATA_DIR="$work/data" \
  MIRELO_LISTEN_ADDR="127.0.0.1:$port" MIRELO_GDAL_ENGINE=sandbox \
  MIRELO_GDAL_ROOTFS="$rootfs" MIRELO_MAX_UPLOAD_MB=4096 \
  MIRELO_BOOTSTRAP_ADMIN_USERNAME=admin MIRELO_BOOTSTRAP_ADMIN_PASSWORD=bench-secret-1 \
  MIRELO_COOKIE_SECURE=false taskset -c "$server_cpus" "$bin" > "$work/server.log" 2>&1 &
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
curl -fs -H "Cookie: mirelo_session=$cookie" "$base/api/v1/auth/me" >/dev/null ||
  { echo "GET /api/v1/auth/me failed" >&2; exit 1; }

# nginx serves the system report's bytes as a static file, as an
# unprivileged child with its own configuration, on the same cores.
mkdir -p "$work/nginx/www"
curl -fs "$base/api/v1/system" > "$work/nginx/www/system.json"
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes $(cpu_count "$server_cpus");
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/www;
  }
}
EOF
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$work/nginx"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as_user[@]}" taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
  2> "$work/nginx/stderr.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$nginx_port/system.json" >/dev/null && break; sleep 0.1; done
curl -fs "http://127.0.0.1:$nginx_port/system.json" >/dev/null ||
  { echo "nginx did not start:" >&2; cat "$work/nginx/stderr.log" "$work/nginx/error.log" >&2 2>/dev/null; exit 1; }

# One wrk run: prints "<requests/s> <p99 ms> <failed requests>".
load() {  # name url [wrk arguments...]
  local name=$1 url=$2
  shift 2
  taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "$url" \
    > "$work/wrk-$name.txt"
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx or 3xx responses:/ { failed += $NF }
    /Socket errors:/ { gsub(/,/, ""); failed += $4 + $6 + $8 + $10 }
    END { printf "%.0f %.2f %d\n", rps, p99, failed }' "$work/wrk-$name.txt"
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

names=(nginx system me)
declare -A url=(
  [nginx]="http://127.0.0.1:$nginx_port/system.json"
  [system]="$base/api/v1/system"
  [me]="$base/api/v1/auth/me")
declare -A rps p99 failed ratio
echo "wrk -t$threads -c$conns -d$duration, $rounds rounds; servers on cores $server_cpus, wrk on $load_cpus"
for r in $(seq "$rounds"); do
  # Each round starts with another route, so that a busy moment of the
  # shared machine does not always hit the same one.
  declare -A got=()
  for i in 0 1 2; do
    n=${names[$(( (i + r) % 3 ))]}
    if [ "$n" = me ]; then
      got[$n]=$(load "$n" "${url[$n]}" -H "Cookie: mirelo_session=$cookie")
    else
      got[$n]=$(load "$n" "${url[$n]}")
    fi
    read -r a b c <<< "${got[$n]}"
    rps[$n]+="$a "
    p99[$n]+="$b "
    failed[$n]=$(( ${failed[$n]:-0} + c ))
  done
  read -r base_rps _ <<< "${got[nginx]}"
  for n in system me; do
    read -r a _ <<< "${got[$n]}"
    ratio[$n]+="$(echo "$a / $base_rps" | bc -l) "
  done
  echo "round $r: nginx ${got[nginx]%% *}/s, system ${got[system]%% *}/s, me ${got[me]%% *}/s"
done

med() { tr ' ' '\n' <<< "$1" | grep -v '^$' | median; }
printf '%-26s %10s %8s %9s %7s\n' route req/s p99_ms of_nginx failed
for n in nginx system me; do
  share=-
  [ "$n" != nginx ] && share=$(printf '%.3f' "$(med "${ratio[$n]}")")
  printf '%-26s %10.0f %8.2f %9s %7d\n' "${url[$n]#http://127.0.0.1:*/}" \
    "$(med "${rps[$n]}")" "$(med "${p99[$n]}")" "$share" "${failed[$n]}"
done
echo "targets: system >= 0.5 of nginx with p99 < 10 ms; auth/me >= 0.25 of nginx"

[ "$convert" = 1 ] || exit 0

# A conversion under load: the tools the server starts are moved to their
# own cores as they appear, so the load and the tool do not share a core.
echo "building $points points..."
awk -v n="$points" 'BEGIN { print "id,name,x,y"; srand(1);
  for (i = 0; i < n; i++) printf "%d,p%d,%.6f,%.6f\n", i, i, rand()*360-180, rand()*170-85 }' \
  > "$work/points.csv"
ogr2ogr -q -f GPKG -a_srs EPSG:4326 -nln points "$work/points.gpkg" "$work/points.csv" \
  -oo X_POSSIBLE_NAMES=x -oo Y_POSSIBLE_NAMES=y -oo AUTODETECT_TYPE=YES
rm -f "$work/points.csv"
echo "input: $(stat -c %s "$work/points.gpkg") bytes"
(
  while :; do
    for child in $(pgrep -P "$pid"); do
      for p in "$child" $(pgrep -P "$child") $(pgrep -P "$child" | xargs -r -n1 pgrep -P); do
        taskset -a -p -c "$tool_cpus" "$p" >/dev/null 2>&1 || true
      done
    done
    sleep 0.02
  done
) &
pinner=$!
convert_once() {  # prints the seconds of one upload-and-convert request
  local t
  read -r _ t < <("$py" "$root/bench/upload_client.py" 127.0.0.1 "$port" \
    "$work/points.gpkg" /api/v1/convert "$jar" "$work/convert.out" output_format=GeoJSON)
  head -1 "$work/convert.out" | grep -q ' 200 ' || { echo "conversion failed" >&2; head -c 600 "$work/convert.out" >&2; exit 1; }
  echo "$t"
}
unloaded=$(convert_once)
span=$(printf '%.0f' "$(echo "$unloaded * 1.5 + 3" | bc -l)")
duration=${span}s
threads_half=$(( threads > 1 ? threads / 2 : 1 ))
threads=$threads_half
load system-conv "${url[system]}" > "$work/load-system.txt" &
sys_load=$!
load me-conv "${url[me]}" -H "Cookie: mirelo_session=$cookie" > "$work/load-me.txt" &
me_load=$!
sleep 0.5
loaded=$(convert_once)
wait "$sys_load" "$me_load"
read -r s_rps s_p99 s_failed < "$work/load-system.txt"
read -r m_rps m_p99 m_failed < "$work/load-me.txt"
printf 'conversion unloaded: %.2f s; under load: %.2f s (%.1f%%; target within 10%%)\n' \
  "$unloaded" "$loaded" "$(echo "100 * ($loaded - $unloaded) / $unloaded" | bc -l)"
echo "load during the conversion (${duration}, $threads threads x $conns connections each):"
echo "  system: $s_rps req/s, p99 $s_p99 ms, $s_failed failed"
echo "  auth/me: $m_rps req/s, p99 $m_p99 ms, $m_failed failed"
