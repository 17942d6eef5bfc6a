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
root=$work/root
fresh() {
  rm -rf "$root"
  cp -a "$base" "$root"
  QUARVEL_BUILD_DIR=$build "$src/deploy/install.sh" --root "$root" >/dev/null
  mkdir -p "$root$rootfs"
  inside sh -c 'openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=gis.example.test \
    -keyout /etc/ssl/private/quarvel.key -out /etc/ssl/certs/quarvel.pem 2>/dev/null'
}
inside() {
  # The host's /proc and /dev: the sandbox engine's own bwrap inside needs
  # them. Processes started inside are stopped by the script run there.
  bwrap --bind "$root" / --ro-bind "$rootfs" "$rootfs" --bind /proc /proc \
    --dev-bind /dev /dev --tmpfs /run --unshare-net --cap-add ALL --die-with-parent \
    --setenv PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    -- "$@"
}
fail() { echo "FAIL: $*"; exit 1; }
run_setup() {
  inside env QUARVEL_SETUP_HOSTNAME=gis.example.test QUARVEL_SETUP_ADMIN_USERNAME=admin \
    QUARVEL_SETUP_ADMIN_PASSWORD='correct horse battery' QUARVEL_SETUP_GDAL_ENGINE=sandbox \
    QUARVEL_SETUP_TLS=existing QUARVEL_SETUP_TLS_CERT=/etc/ssl/certs/quarvel.pem \
    QUARVEL_SETUP_TLS_KEY=/etc/ssl/private/quarvel.key QUARVEL_SETUP_READY_TIMEOUT=30s "$@" \
    sh -c 'mkdir -p /run/lock; /usr/sbin/quarvel-setup --non-interactive; echo "exit=$?"
      curl -sk -o /dev/null -w "https=%{http_code}\n" --resolve gis.example.test:443:127.0.0.1 https://gis.example.test/api/v1/system
      curl -s -o /dev/null -w "http=%{http_code}\n" --resolve gis.example.test:80:127.0.0.1 http://gis.example.test/api/v1/system
      if [ -n "${QUARVEL_TESTROOT_INSPECT:-}" ]; then
        # The administrator inspects a GeoJSON through Apache: the upload
        # runs in the sandbox engine as the service user.
        printf "%s" "{\"type\":\"FeatureCollection\",\"features\":[{\"type\":\"Feature\",\"properties\":{\"name\":\"a\"},\"geometry\":{\"type\":\"Point\",\"coordinates\":[1,2]}},{\"type\":\"Feature\",\"properties\":{\"name\":\"b\"},\"geometry\":{\"type\":\"Point\",\"coordinates\":[3,4]}}]}" >/tmp/points.geojson
        site="--resolve gis.example.test:443:127.0.0.1 -sk -c /tmp/jar -b /tmp/jar -H Origin:https://gis.example.test"
        curl $site -o /dev/null -w "login=%{http_code}\n" -H "Content-Type: application/json" \
          --data "{\"username\":\"admin\",\"password\":\"correct horse battery\"}" \
          https://gis.example.test/api/v1/auth/login
        curl $site -o /dev/null -w "changed=%{http_code}\n" -H "Content-Type: application/json" \
          --data "{\"current_password\":\"correct horse battery\",\"password\":\"a staple for the horse\"}" \
          https://gis.example.test/api/v1/auth/change-password
        echo "inspect=$(curl $site -F file=@/tmp/points.geojson https://gis.example.test/api/v1/inspect)"
      fi
      stat -c "env=%a %U:%G" /etc/mirelo/mirelo.env; grep -c BOOTSTRAP /etc/mirelo/mirelo.env || true
      grep "^MIRELO_SECRET_KEY" /etc/mirelo/mirelo.env
      systemctl stop mirelo; apache2ctl stop >/dev/null 2>&1' 2>&1
}
fresh
out=$(run_setup QUARVEL_TESTROOT_INSPECT=1) || true
echo "$out"
for want in "exit=0" "login=200" "changed=200" '"status":"completed"' '"feature_count":2' "Quarvel: running" "GDAL: GDAL 3." "GDAL engine: sandbox" \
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
expect_all() {
  local label=$1; shift
  for want in "$@"; do
    grep -qF -- "$want" <<<"$out" || { echo "$out"; fail "$label: missing: $want"; }
  done
}

# Let's Encrypt without Certbot: an HTTP site without redirects and notes.
fresh
out=$(run_setup QUARVEL_SETUP_TLS=letsencrypt) || true
out+=$'\n'"rewrite=$(grep -c Rewrite "$root/etc/apache2/sites-available/quarvel.conf" || true)"
expect_all letsencrypt "exit=0" "TLS: pending (HTTP site ready for ACME)" "http=200" "rewrite=0" \
  "HTTP site quarvel is enabled and reverse-proxies gis.example.test" \
  "Remaining TLS action: sudo certbot --apache -d gis.example.test" \
  "After certificates exist: sudo a2ensite quarvel-le-ssl"

# A template Apache refuses: the sites are put back, the default site too.
fresh
echo "NoSuchDirective on" >>"$root/usr/share/quarvel/apache/quarvel.conf"
out=$(run_setup) || true
[ ! -e "$root/etc/apache2/sites-available/quarvel.conf" ] || fail "new site left behind"
[ -e "$root/etc/apache2/sites-enabled/000-default.conf" ] || fail "000-default not re-enabled"
expect_all template "exit=1" "Apache configuration invalid: apache2ctl configtest: "

# A server program that is no program.
fresh
printf '#!/bin/sh\necho hi\n' >"$root/usr/bin/quarvel"
out=$(run_setup) || true
expect_all non-elf "exit=1" \
  "Quarvel executable validation failed: /usr/bin/quarvel is not a Linux ELF executable"

# A server that never listens: the failure quotes its journal.
fresh
printf '#!/bin/sh\necho "warming up forever"\nexec sleep 600\n' >"$root/usr/local/bin/quiet-server"
chmod 0755 "$root/usr/local/bin/quiet-server"
sed -i 's|^ExecStart=.*|ExecStart=/usr/local/bin/quiet-server|' "$root/etc/systemd/system/mirelo.service"
# The trial run needs an ELF program that refuses the trial deployment;
# only the unit's command changes.
out=$(run_setup QUARVEL_SETUP_READY_TIMEOUT=3s) || true
expect_all never-listening "exit=1" "Quarvel failed to start: " "warming up forever" \
  "journalctl -u mirelo -n 50 --no-pager"
echo "PASS (Docker, the QGIS container, Certbot and systemd itself ran only against the recording host of setup_test)"
