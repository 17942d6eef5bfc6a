#!/usr/bin/env bash
# Runs the QGIS Server container beside Quarvel: loopback port only, the data
# directory read-only at /data, the pinned image and its limits.
set -euo pipefail
pins=${QUARVEL_RUNTIME_ENV:-/usr/share/quarvel/runtime.env}
[ -f /etc/mirelo/runtime.env ] && pins=/etc/mirelo/runtime.env
# shellcheck disable=SC1090
. "$pins"
name=${QGIS_CONTAINER:-quarvel-qgis}
port=${QGIS_HOST_PORT:-8090}
data=${MIRELO_DATA_DIR:-/var/lib/mirelo}
case "${1:-run}" in
  run|start)
    docker rm -f "$name" >/dev/null 2>&1 || true
    args=(--name "$name" -p "127.0.0.1:${port}:80" -v "${data}:/data:ro"
          --memory "${QGIS_MEMORY:-2g}" --cpus "${QGIS_CPUS:-2}" "$QGIS_IMAGE")
    if [ "${1:-run}" = start ]; then
      exec docker run -d "${args[@]}"
    fi
    exec docker run --rm "${args[@]}"
    ;;
  stop) docker rm -f "$name" >/dev/null 2>&1 || true ;;
  *) echo "usage: $0 run|start|stop" >&2; exit 2 ;;
esac
