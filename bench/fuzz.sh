#!/usr/bin/env bash
# Runs one fuzz target for a while (default 600 s) on one core:
#   bench/fuzz.sh TARGET [SECONDS] [libFuzzer options...]
#   bench/fuzz.sh zip 600
# TARGET is a name under fuzz/corpus (zip, url, envfile, ...). New corpus
# entries are kept in build/fuzz/TARGET/corpus and crashes, leaks and
# sanitizer reports in build/fuzz/TARGET/crashes; each run leaves its log
# there too and ends with a line of figures.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUARVEL_FUZZ_BUILD_DIR:-$root/build-fuzz}
target=${1:?usage: bench/fuzz.sh TARGET [SECONDS] [libFuzzer options...]}
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
if [ ! -d "$root/fuzz/corpus/$target" ]; then
  echo "fuzz.sh: no target $target (see fuzz/corpus/)" >&2
  exit 2
fi
QUARVEL_JOBS=${QUARVEL_JOBS:-3} "$root/scripts/fuzz-build" "${target}_fuzz" >/dev/null

# Symbolised reports: the sanitizer runtime does not look on PATH by itself.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ]; then
  for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [ -x "$s" ]; then export ASAN_SYMBOLIZER_PATH=$s; break; fi
  done
fi
out=$root/build/fuzz/$target
mkdir -p "$out/corpus" "$out/crashes"
log=$out/run-$(date -u +%Y%m%dT%H%M%SZ).log
dict=()
if [ -f "$root/fuzz/dict/$target.dict" ]; then dict=(-dict="$root/fuzz/dict/$target.dict"); fi
# From an empty working directory: the zip target checks that an archive
# wrote nothing there.
cwd=$(mktemp -d)
trap 'rm -rf "$cwd"' EXIT
status=0
(cd "$cwd" && exec "$build/fuzz-bin/${target}_fuzz" -max_total_time="$seconds" -timeout=20 \
  -print_final_stats=1 -artifact_prefix="$out/crashes/" "${dict[@]}" "$@" \
  "$out/corpus" "$root/fuzz/corpus/$target") >"$log" 2>&1 || status=$?

last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
cov=$(grep -o 'cov: [0-9]*' <<<"$last" | grep -o '[0-9]*$' || echo '?')
ft=$(grep -o 'ft: [0-9]*' <<<"$last" | grep -o '[0-9]*$' || echo '?')
corp=$(grep -o 'corp: [0-9]*/[0-9a-zA-Z]*' <<<"$last" | cut -d' ' -f2 || echo '?')
echo "$target: ${seconds}s, $execs runs, $rate exec/s, cov $cov, ft $ft, corpus $corp," \
  "$(ls "$out/corpus" | wc -l) kept, $(ls "$out/crashes" | wc -l) crashes, exit $status ($log)"
exit "$status"
