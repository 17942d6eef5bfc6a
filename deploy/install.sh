#!/usr/bin/env bash
# Installs a built Quarvel into this machine (or, with --root DIR, into the
# system tree under DIR): the service user and group, the server and the
# setup tool, the packaged runtime pins, Apache templates, scripts and units.
# Run quarvel-setup afterwards.
set -euo pipefail

root=""
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=${2:?--root needs a directory}; shift 2 ;;
    --root=*) root=${1#--root=}; shift ;;
    -h|--help) echo "usage: $0 [--root DIR]"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build=${QUARVEL_BUILD_DIR:-build}
case "$build" in /*) ;; *) build="$src/$build" ;; esac
server="$build/src/cmd/mirelo/quarvel"
setup="$build/src/cmd/quarvel-setup/quarvel-setup"
for f in "$server" "$setup"; do
  [ -x "$f" ] || { echo "missing $f (build first or set QUARVEL_BUILD_DIR)" >&2; exit 1; }
done
if [ -n "$root" ]; then
  mkdir -p "$root"
  root=$(cd "$root" && pwd)
fi

# The account that runs the server; useradd --root edits the other tree.
rootarg=()
[ -n "$root" ] && rootarg=(--root "$root")
if ! grep -q '^quarvel:' "$root/etc/group" 2>/dev/null; then
  groupadd "${rootarg[@]}" --system quarvel
fi
if ! grep -q '^quarvel:' "$root/etc/passwd" 2>/dev/null; then
  useradd "${rootarg[@]}" --system --gid quarvel --home-dir /var/lib/mirelo \
    --no-create-home --shell /usr/sbin/nologin quarvel
fi

install -D -m 0755 "$server" "$root/usr/bin/quarvel"
install -D -m 0755 "$setup" "$root/usr/sbin/quarvel-setup"
install -D -m 0644 "$here/runtime.env" "$root/usr/share/quarvel/runtime.env"
install -D -m 0644 "$here/apache/quarvel.conf" "$root/usr/share/quarvel/apache/quarvel.conf"
install -D -m 0644 "$here/apache/quarvel-le-ssl.conf" \
  "$root/usr/share/quarvel/apache/quarvel-le-ssl.conf"
install -D -m 0755 "$here/lib/qgis-sidecar.sh" "$root/usr/lib/quarvel/qgis-sidecar.sh"
install -D -m 0755 "$src/scripts/gdal-rootfs.sh" "$root/usr/lib/quarvel/gdal-rootfs.sh"
install -D -m 0644 "$here/systemd/mirelo.service" "$root/etc/systemd/system/mirelo.service"
install -D -m 0644 "$here/systemd/quarvel-qgis.service" \
  "$root/etc/systemd/system/quarvel-qgis.service"
if [ -z "$root" ] && command -v systemctl >/dev/null 2>&1; then
  systemctl daemon-reload || true
fi
echo "Quarvel installed${root:+ into $root}; run: sudo quarvel-setup"
