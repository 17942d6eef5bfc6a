#!/usr/bin/env bash
# OpenSSH's sshd serving SFTP only, on a free port of 127.0.0.1, for tests.
#   sshd.sh start DIR   starts a server in DIR and writes DIR/peer.env
#   sshd.sh stop DIR    stops it and removes DIR
# The server runs as an unprivileged user (root drops to nobody) and so can
# check keys but not passwords: key authentication is the way in. peer.env
# holds PEER_HOST, PEER_PORT, PEER_USER, PEER_FINGERPRINT (the host key's
# SHA256 form), PEER_KEY (a private key file that may log in),
# PEER_ENC_KEY and PEER_ENC_PASSPHRASE (the same with a passphrase),
# PEER_ROOT (a directory the user may write) and PEER_LOG (the server's log).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
cmd=${1:?start|stop}
dir=${2:?directory}
run_as=nobody

case "$cmd" in
start)
  mkdir -p "$dir/root"
  dir=$(cd "$dir" && pwd)
  port=$(free_port)
  user=$(id -un)
  [ "$(id -u)" -eq 0 ] && user=$run_as
  ssh-keygen -q -t ed25519 -N '' -C quarvel-test-host -f "$dir/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -C quarvel-test-client -f "$dir/client_key"
  enc_pass=$(random_password)
  ssh-keygen -q -t ed25519 -N "$enc_pass" -C quarvel-test-enc -f "$dir/client_key_enc"
  cat "$dir/client_key.pub" "$dir/client_key_enc.pub" > "$dir/authorized_keys"
  fingerprint=$(ssh-keygen -l -E sha256 -f "$dir/host_ed25519.pub" | awk '{print $2}')
  cat > "$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
PubkeyAuthentication yes
ForceCommand internal-sftp
Subsystem sftp internal-sftp
AllowTcpForwarding no
X11Forwarding no
LogLevel VERBOSE
CONF
  if [ "$(id -u)" -eq 0 ]; then
    chown -R "$run_as" "$dir"
    chmod 0755 "$dir"
    setsid setpriv --reuid "$run_as" --regid nogroup --clear-groups \
      /usr/sbin/sshd -D -e -f "$dir/sshd_config" >"$dir/sshd.log" 2>&1 </dev/null &
  else
    setsid /usr/sbin/sshd -D -e -f "$dir/sshd_config" >"$dir/sshd.log" 2>&1 </dev/null &
  fi
  echo $! > "$dir/server.pid"
  if ! wait_for_port 127.0.0.1 "$port" 20; then
    cat "$dir/sshd.log" >&2
    exit 1
  fi
  cat > "$dir/peer.env" <<ENV
PEER_HOST=127.0.0.1
PEER_PORT=$port
PEER_USER=$user
PEER_FINGERPRINT=$fingerprint
PEER_KEY=$dir/client_key
PEER_ENC_KEY=$dir/client_key_enc
PEER_ENC_PASSPHRASE=$enc_pass
PEER_ROOT=$dir/root
PEER_LOG=$dir/sshd.log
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
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
