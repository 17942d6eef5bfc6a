#!/usr/bin/env bash
# An SMTP sink (aiosmtpd) on a free port of 127.0.0.1, for tests.
#   smtp.sh start DIR [starttls|plain] [auth]   starts it, writes DIR/peer.env
#   smtp.sh stop DIR                            stops it and removes DIR
# "starttls" (the default) offers STARTTLS under a CA made here; "plain"
# never offers it. With "auth" the sink offers AUTH PLAIN for a user and
# password it makes up. peer.env holds PEER_HOST, PEER_PORT, PEER_CA (the
# CA's PEM file), PEER_USER and PEER_PASSWORD (with "auth"), PEER_MESSAGES
# (one <n>.eml file per accepted message) and PEER_EVENTS (JSON lines).
# The certificate names localhost, mail.quarvel.test, 127.0.0.1 and
# 11.33.0.1 (the address of the tests' private network).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
cmd=${1:?start|stop}
dir=${2:?directory}

case "$cmd" in
start)
  mode=${3:-starttls}
  auth=${4:-}
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  port=$(free_port)
  user=- password=-
  if [ "$auth" = auth ]; then
    user=mailer$(random_password | head -c 6)
    password=$(random_password)
  fi
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=Quarvel Test CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,DNS:mail.quarvel.test,IP:127.0.0.1,IP:11.33.0.1\n' > "$dir/san.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/san.ext" -out "$dir/server.pem" >/dev/null 2>&1
  setsid /usr/bin/python3 "$here/smtp_sink.py" "$dir" "$port" "$mode" "$user" "$password" \
    >"$dir/sink.log" 2>&1 </dev/null &
  echo $! > "$dir/server.pid"
  if ! wait_for_port 127.0.0.1 "$port" 20; then
    cat "$dir/sink.log" >&2
    exit 1
  fi
  {
    echo "PEER_HOST=127.0.0.1"
    echo "PEER_PORT=$port"
    echo "PEER_CA=$dir/ca.pem"
    if [ "$auth" = auth ]; then
      echo "PEER_USER=$user"
      echo "PEER_PASSWORD=$password"
    fi
    echo "PEER_MESSAGES=$dir/messages"
    echo "PEER_EVENTS=$dir/events.jsonl"
  } > "$dir/peer.env"
  cat "$dir/peer.env"
  ;;
stop)
  if [ -f "$dir/server.pid" ]; then
    pid=$(cat "$dir/server.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
