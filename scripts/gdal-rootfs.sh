#!/usr/bin/env bash
# Builds the GDAL root filesystem the sandbox engine runs its tools in: a minimal
# Debian 13 system with gdal-bin, python3-gdal and numpy, and an empty /workspace.
# Cached under /var/cache/quarvel/; rebuilt only when this script changes.
# Quiet when the cached tree is current.
set -euo pipefail

cache=${QUARVEL_CACHE_DIR:-/var/cache/quarvel}
dir="$cache/gdal-rootfs"
stamp="$cache/gdal-rootfs.sha256"
want=$(sha256sum "$0" | cut -d' ' -f1)

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$dir/usr/bin/ogr2ogr" ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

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
