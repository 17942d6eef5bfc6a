#!/usr/bin/env bash
# Builds the GDAL root filesystem the sandbox engine runs its tools in: a minimal
# Debian 13 system with gdal-bin, python3-gdal and numpy, and an empty /workspace.
# Cached under /var/cache/quarvel/; the Debian tree is rebuilt only when its
# part of this script (everything above the DuckDB step) changes. The DuckDB
# library is a separate step keyed by the library's own checksum, so a new
# library never rebuilds the tree. Quiet when the cached tree is current.
set -euo pipefail

cache=${QUARVEL_CACHE_DIR:-/var/cache/quarvel}
dir="$cache/gdal-rootfs"
stamp="$cache/gdal-rootfs.sha256"
self=$(readlink -f "$0")
want=$(sed '/^# DuckDB step/,$d' "$self" | sha256sum | cut -d' ' -f1)
# The checksum trees built before the DuckDB step existed carry (the whole
# script of that revision, whose Debian part is unchanged).
legacy=fe63845bc3dd71a2b9f8ffd8fb3850df0576c0e9f7a45caf8a6c07ccf4daf12f

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

build_tree() {

# The Debian archive this machine's apt already uses (deb822 or one-line format).
mirror=${QUARVEL_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }')
fi
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }')
fi
if [ -z "$mirror" ]; then
  echo "gdal-rootfs: no Debian archive found in the apt sources; set QUARVEL_DEBIAN_MIRROR" >&2
  exit 1
fi

echo "gdal-rootfs: building $dir from $mirror"
"${sudo_cmd[@]}" mkdir -p "$cache"
tmp="$cache/gdal-rootfs.new"
"${sudo_cmd[@]}" rm -rf "$tmp"
log="$cache/gdal-rootfs.log"
if ! "${sudo_cmd[@]}" debootstrap --variant=minbase trixie "$tmp" "$mirror" >"$log" 2>&1; then
  echo "gdal-rootfs: debootstrap failed; see $log" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
# Installed afterwards: debootstrap's --include trips over a virtual dependency.
if ! "${sudo_cmd[@]}" chroot "$tmp" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive \
    sh -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends python3-numpy gdal-bin python3-gdal && apt-get clean' \
    >>"$log" 2>&1; then
  echo "gdal-rootfs: package install failed; see $log" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
"${sudo_cmd[@]}" mkdir -p "$tmp/workspace"
"${sudo_cmd[@]}" rm -rf "$dir"
"${sudo_cmd[@]}" mv "$tmp" "$dir"
echo "$want" | "${sudo_cmd[@]}" tee "$stamp" >/dev/null
echo "gdal-rootfs: ready ($("${sudo_cmd[@]}" chroot "$dir" gdalinfo --version))"
}

current=""
if [ -f "$stamp" ]; then current=$(cat "$stamp"); fi
if [ ! -x "$dir/usr/bin/ogr2ogr" ] || { [ "$current" != "$want" ] && [ "$current" != "$legacy" ]; }; then
  build_tree
fi

# DuckDB step: libduckdb.so from the pinned npm package
# @duckdb/node-bindings-linux-x64 (DuckDB with json and parquet built in) at
# the path the helper scripts load it from, and the empty extension directory
# they point DuckDB at. No extension is ever installed into the tree.
repo=$(cd "$(dirname "$self")/.." && pwd)
lib_src=${QUARVEL_LIBDUCKDB:-$repo/node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so}
lib_dst="$dir/usr/lib/x86_64-linux-gnu/libduckdb.so"
lib_stamp="$cache/gdal-rootfs-libduckdb.sha256"
if [ -f "$lib_src" ]; then
  lib_want=$(sha256sum "$lib_src" | cut -d' ' -f1)
  lib_have=""
  if [ -f "$lib_stamp" ]; then lib_have=$(cat "$lib_stamp"); fi
  if [ "$lib_have" != "$lib_want" ] || [ ! -f "$lib_dst" ] || [ ! -d "$dir/root/.duckdb/extensions" ]; then
    # Copied beside and renamed, so a sandbox run never loads half a file.
    "${sudo_cmd[@]}" install -m 0644 "$lib_src" "$lib_dst.new"
    "${sudo_cmd[@]}" mv -f "$lib_dst.new" "$lib_dst"
    "${sudo_cmd[@]}" install -d -m 0755 "$dir/root/.duckdb" "$dir/root/.duckdb/extensions"
    echo "$lib_want" | "${sudo_cmd[@]}" tee "$lib_stamp" >/dev/null
    echo "gdal-rootfs: libduckdb.so ${lib_want:0:12} installed"
  fi
fi
