#!/usr/bin/env bash
# Installs every system package Quarvel builds, runs and tests with, the console's
# browser libraries, and the GDAL root filesystem of the sandbox engine.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

mapfile -t pkgs < <(cat "$here"/deps/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Browser libraries for the console (vendored into the binary at build time).
if [ -f "$root/package-lock.json" ]; then
  stamp="$root/node_modules/.quarvel-lock.sha256"
  want=$(sha256sum "$root/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$want" > "$stamp"
  fi
fi

# GDAL root filesystem for the sandbox engine.
if [ -x "$here/gdal-rootfs.sh" ] && [ "${QUARVEL_SKIP_ROOTFS:-}" != "1" ]; then
  "$here/gdal-rootfs.sh"
fi
# The throwaway system the setup tool's whole runs are tested in.
if [ -x "$here/setup-testroot.sh" ] && [ "${QUARVEL_SKIP_ROOTFS:-}" != "1" ]; then
  "$here/setup-testroot.sh"
fi
