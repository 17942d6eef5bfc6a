#!/usr/bin/env bash
# Builds the throwaway system the setup tool is tried on: a minimal Debian 12
# with apache2, bubblewrap, curl, openssl, sqlite3 and the server's shared
# libraries, plus systemctl/journalctl stand-ins that run a unit's ExecStart
# as its User and drive apache2ctl. Cached under /var/cache/quarvel/;
# rebuilt only when this script changes. Tests copy it and never start
# anything on this host.
set -euo pipefail
cache=${QUARVEL_CACHE_DIR:-/var/cache/quarvel}
dir="$cache/setup-root"
stamp="$cache/setup-root.sha256"
want=$(sha256sum "$0" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$dir/usr/sbin/apache2" ]; then
  exit 0
fi
mirror=${QUARVEL_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }')
fi
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /\/debian\/?$/) { print $i; exit } }')
fi
[ -n "$mirror" ] || { echo "setup-testroot: no Debian archive; set QUARVEL_DEBIAN_MIRROR" >&2; exit 1; }
pkgs="apache2 bubblewrap curl openssl sqlite3 ca-certificates libargon2-1 libcurl4
  libicu72 libre2-9 libsqlite3-0 libssl3 libzip4 libzstd1 libstdc++6 libssh2-1 libssh-4
  librtmp1 libldap-2.5-0 libpsl5 libnghttp2-14 libbrotli1"
echo "setup-testroot: building $dir from $mirror"
mkdir -p "$cache"
tmp="$cache/setup-root.new"
rm -rf "$tmp"
log="$cache/setup-root.log"
if ! debootstrap --variant=minbase bookworm "$tmp" "$mirror" >"$log" 2>&1 ||
   ! chroot "$tmp" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
       DEBIAN_FRONTEND=noninteractive sh -c "apt-get update -qq &&
       apt-get install -y -qq --no-install-recommends $(echo $pkgs) && apt-get clean" \
       >>"$log" 2>&1; then
  echo "setup-testroot: build failed; see $log" >&2
  tail -n 20 "$log" >&2
  exit 1
fi
install -m 0755 "$(dirname "$0")/../tests/setup/fake-systemctl.sh" "$tmp/usr/local/bin/systemctl"
install -m 0755 "$(dirname "$0")/../tests/setup/fake-systemctl.sh" "$tmp/usr/local/bin/journalctl"
rm -rf "$dir"
mv "$tmp" "$dir"
echo "$want" > "$stamp"
echo "setup-testroot: ready"
