#!/usr/bin/env bash
# Times a cold build of the whole tree the way a fresh two-core machine sees
# it: a new build directory, ccache disabled, the build pinned to two cores
# and run with two jobs. Prints the wall time and the CPU time (user+sys of
# every compiler and linker); on a busy machine the wall time is inflated,
# the CPU time much less so.
#
#   bench/build_time.sh [SOURCE_DIR]
#
# SOURCE_DIR defaults to this checkout. BUILD_TIME_DIR names the build
# directory (default: a new temporary one, removed afterwards unless
# BUILD_TIME_KEEP=1); BUILD_TIME_CPUS the cores to pin to (default 0,1).
# The per-step times of the build are left in <build>/.ninja_log.
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cpus=${BUILD_TIME_CPUS:-0,1}
jobs=$(( $(echo "$cpus" | tr ',' '\n' | wc -l) ))
if [ -n "${BUILD_TIME_DIR:-}" ]; then
  build=$BUILD_TIME_DIR
  rm -rf "$build"
  mkdir -p "$build"
else
  build=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-build-time.XXXXXX")
fi
if [ "${BUILD_TIME_KEEP:-}" != "1" ] && [ -z "${BUILD_TIME_DIR:-}" ]; then
  trap 'rm -rf "$build"' EXIT
fi
if [ ! -d "$root/node_modules" ]; then
  echo "build_time: $root/node_modules is missing; run scripts/install-deps.sh" >&2
  exit 1
fi

export CCACHE_DISABLE=1
log=$build/.build_time.log
echo "build_time: source $root, build $build, cores $cpus, -j$jobs"

# Configure and build are timed apart; the figure that matters is the sum.
TIMEFORMAT='%R %U %S'
measure() {
  local name=$1
  shift
  if ! { time taskset -c "$cpus" "$@" >>"$log" 2>&1; } 2>"$build/.time.$name"; then
    echo "build_time: '$*' failed; see $log" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}
measure configure cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
measure build cmake --build "$build" -j "$jobs"
read -r cfg_real cfg_user cfg_sys <"$build/.time.configure"
read -r bld_real bld_user bld_sys <"$build/.time.build"

awk -v cr="$cfg_real" -v cu="$cfg_user" -v cs="$cfg_sys" \
    -v br="$bld_real" -v bu="$bld_user" -v bs="$bld_sys" 'BEGIN {
  fmt = "%-10s wall %7.1f s (%5.1f min)   cpu %8.1f s (%5.1f min)\n"
  printf fmt, "configure", cr, cr / 60, cu + cs, (cu + cs) / 60
  printf fmt, "build", br, br / 60, bu + bs, (bu + bs) / 60
  printf fmt, "total", cr + br, (cr + br) / 60, cu + cs + bu + bs, (cu + cs + bu + bs) / 60
}'

# The ten slowest steps, from ninja's own log (start and end in ms).
echo "slowest steps (wall, s):"
awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$build/.ninja_log" |
  sort -rn | head -n 10
