#!/usr/bin/env bash
# azurite's Blob service (npm devDependency) on a free port, for tests.
#   azurite.sh start DIR [ADDRESS]   starts a server in DIR listening on
#                                    ADDRESS (127.0.0.1) and writes DIR/peer.env
#   azurite.sh stop DIR              stops it and removes DIR
# The account is azurite's devstoreaccount1 with its published key; the
# container "quarvel" exists from the start. azurite takes the account from the
# first label of a dotted host name (devstoreaccount1.blob.<name>), else from
# the first path segment. It verifies SharedKey and SAS signatures and
# honours If-None-Match. peer.env holds PEER_HOST, PEER_PORT, PEER_ACCOUNT,
# PEER_KEY, PEER_CONTAINER, PEER_ACCOUNT_SAS (every permission on the
# account) and PEER_CONTAINER_SAS (scoped to the container "quarvel": it may not
# list the account's containers).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/lib.sh"
cmd=${1:?start|stop}
dir=${2:?directory}
addr=${3:-127.0.0.1}
run_as=nobody
bin="$root/node_modules/.bin/azurite-blob"
account=devstoreaccount1
key='Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=='

# Prints an account SAS and a container SAS signed with the account key.
sas_tokens() {
  python3 - "$account" "$key" <<'PY'
import base64, hashlib, hmac, sys, urllib.parse
account, key = sys.argv[1], base64.b64decode(sys.argv[2])
sv, se = "2018-11-09", "2099-01-01T00:00:00Z"
def sign(text):
    return base64.b64encode(hmac.new(key, text.encode(), hashlib.sha256).digest()).decode()
def query(fields):
    return "&".join(k + "=" + urllib.parse.quote(v, safe="") for k, v in fields)
acct = [("sv", sv), ("ss", "b"), ("srt", "sco"), ("sp", "rwdlacup"), ("se", se), ("spr", "https,http")]
acct_sig = sign("\n".join([account, "rwdlacup", "b", "sco", "", se, "", "https,http", sv, ""]))
print("PEER_ACCOUNT_SAS=" + query(acct + [("sig", acct_sig)]))
cont = [("sv", sv), ("sr", "c"), ("sp", "racwdl"), ("se", se), ("spr", "https,http")]
cont_sig = sign("\n".join(["racwdl", "", se, "/blob/%s/quarvel" % account, "", "", "https,http", sv,
                           "c", "", "", "", "", "", ""]))
print("PEER_CONTAINER_SAS=" + query(cont + [("sig", cont_sig)]))
PY
}

case "$cmd" in
start)
  [ -x "$bin" ] || { echo "azurite is not installed (npm ci)" >&2; exit 1; }
  mkdir -p "$dir/data"
  dir=$(cd "$dir" && pwd)
  port=$(free_port)
  args=(--blobHost "$addr" --blobPort "$port" -l "$dir/data" --silent --disableTelemetry)
  if [ "$(id -u)" -eq 0 ]; then
    chown -R "$run_as" "$dir"
    chmod 0755 "$dir"
    setsid setpriv --reuid "$run_as" --regid nogroup --clear-groups \
      node "$bin" "${args[@]}" >"$dir/azurite.log" 2>&1 </dev/null &
  else
    setsid node "$bin" "${args[@]}" >"$dir/azurite.log" 2>&1 </dev/null &
  fi
  echo $! > "$dir/server.pid"
  if ! wait_for_port "$addr" "$port" 30; then
    cat "$dir/azurite.log" >&2
    exit 1
  fi
  tokens=$(sas_tokens)
  account_sas=$(printf '%s\n' "$tokens" | sed -n 's/^PEER_ACCOUNT_SAS=//p')
  if ! curl -sf -o /dev/null -X PUT -H 'Content-Length: 0' \
      "http://$addr:$port/$account/quarvel?restype=container&$account_sas"; then
    echo "azurite: cannot create the container quarvel" >&2
    cat "$dir/azurite.log" >&2
    exit 1
  fi
  cat > "$dir/peer.env" <<ENV
PEER_HOST=$addr
PEER_PORT=$port
PEER_ACCOUNT=$account
PEER_KEY=$key
PEER_CONTAINER=quarvel
$tokens
ENV
  cat "$dir/peer.env"
  ;;
stop)
  if [ -f "$dir/server.pid" ]; then
    kill "$(cat "$dir/server.pid")" 2>/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR [ADDRESS]" >&2
  exit 2
  ;;
esac
