#!/usr/bin/env bash
# Installs the build into a copy of the throwaway root and runs quarvel-setup
# there in bubblewrap (no network, Apache on the copy's own ports), then
# checks through Apache with curl inside. Usage: testroot_run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
base=/var/cache/quarvel/setup-root
rootfs=/var/cache/quarvel/gdal-rootfs
[ -x "$base/usr/sbin/apache2" ] || { echo "SKIP: no $base (scripts/setup-testroot.sh)"; exit 77; }
[ -x "$rootfs/usr/bin/gdalinfo" ] || { echo "SKIP: no $rootfs"; exit 77; }
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
[ -x "$build/src/cmd/mirelo/quarvel" ] || { echo "SKIP: the server is not built"; exit 77; }
work=$(mktemp -d /tmp/quarvel-testroot.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -a "$base" "$work/root"
root=$work/root
QUARVEL_BUILD_DIR=$build "$src/deploy/install.sh" --root "$root" >/dev/null
mkdir -p "$root$rootfs"
inside() {
  # The host's /proc and /dev: the sandbox engine's own bwrap inside needs
  # them. Processes started inside are stopped by the script run there.
  bwrap --bind "$root" / --ro-bind "$rootfs" "$rootfs" --bind /proc /proc \
    --dev-bind /dev /dev --tmpfs /run --unshare-net --cap-add ALL --die-with-parent \
    --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    -- "$@"
}
fail() { echo "FAIL: $*"; exit 1; }
inside sh -c 'openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=gis.example.test \
  -keyout /etc/ssl/private/quarvel.key -out /etc/ssl/certs/quarvel.pem 2>/dev/null'
run_setup() {
  inside env QUARVEL_SETUP_HOSTNAME=gis.example.test QUARVEL_SETUP_ADMIN_USERNAME=admin \
    QUARVEL_SETUP_ADMIN_PASSWORD='correct horse battery' QUARVEL_SETUP_GDAL_ENGINE=sandbox \
    QUARVEL_SETUP_TLS=existing QUARVEL_SETUP_TLS_CERT=/etc/ssl/certs/quarvel.pem \
    QUARVEL_SETUP_TLS_KEY=/etc/ssl/private/quarvel.key QUARVEL_SETUP_READY_TIMEOUT=30s \
    sh -c 'mkdir -p /run/lock; /usr/sbin/quarvel-setup --non-interactive; echo "exit=$?"
      curl -sk -o /dev/null -w "https=%{http_code}\n" --resolve gis.example.test:443:127.0.0.1 https://gis.example.test/api/v1/system
      curl -s -o /dev/null -w "http=%{http_code}\n" --resolve gis.example.test:80:127.0.0.1 http://gis.example.test/api/v1/system
      stat -c "env=%a %U:%G" /etc/mirelo/mirelo.env; grep -c BOOTSTRAP /etc/mirelo/mirelo.env || true
      grep "^MIRELO_SECRET_KEY" /etc/mirelo/mirelo.env
      systemctl stop mirelo; apache2ctl stop >/dev/null 2>&1' 2>&1
}
out=$(run_setup) || true
echo "$out"
for want in "exit=0" "Quarvel: running" "GDAL: GDAL 3." "GDAL engine: sandbox" \
    "Apache: configured" "TLS: active" "https=200" "http=301" "env=640 quarvel:quarvel"; do
  grep -qF "$want" <<<"$out" || fail "missing: $want"
done
grep -qx "0" <<<"$(grep -A1 '^env=' <<<"$out" | tail -n 1)" || fail "bootstrap keys left"
key=$(grep '^MIRELO_SECRET_KEY=' <<<"$out")

# A second run finds the installation and keeps the key.
out=$(run_setup) || true
echo "$out" | tail -n 8
for want in "Existing Quarvel installation detected." "exit=0" "https=200" "$key"; do
  grep -qF "$want" <<<"$out" || fail "second run missing: $want"
done
echo "PASS"
