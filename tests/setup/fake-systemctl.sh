#!/bin/bash
# systemctl and journalctl for a throwaway root without systemd: a unit's
# ExecStart runs in the background as its User with its EnvironmentFile,
# its output kept as the journal; apache2 is driven by apache2ctl.
set -u
units=/etc/systemd/system
state=/run/fake-systemd
mkdir -p "$state"
field() { sed -n "s/^$2=//p" "$units/$1.service" | head -n 1; }
running() { [ -f "$state/$1.pid" ] && kill -0 "$(cat "$state/$1.pid")" 2>/dev/null; }
start_unit() {
  local u=$1
  if [ "$u" = apache2 ]; then apache2ctl start; return; fi
  [ -f "$units/$u.service" ] || { echo "Unit $u.service not found." >&2; return 5; }
  running "$u" && return 0
  local user envf cmd
  user=$(field "$u" User); envf=$(field "$u" EnvironmentFile); cmd=$(field "$u" ExecStart)
  (
    set -a; [ -n "$envf" ] && [ -r "$envf" ] && . "$envf"; set +a
    exec runuser -u "${user:-root}" -- $cmd >>"$state/$u.log" 2>&1
  ) &
  echo $! >"$state/$u.pid"
  ( wait $! 2>/dev/null; echo $? >"$state/$u.status" ) &
}
case "$(basename "$0")" in
journalctl)
  u=""; n=40
  while [ $# -gt 0 ]; do case "$1" in -u) u=$2; shift 2;; -n) n=$2; shift 2;; *) shift;; esac; done
  tail -n "$n" "$state/$u.log" 2>/dev/null; exit 0 ;;
esac
cmd=${1:-}; shift || true
case "$cmd" in
  enable) [ "${1:-}" = --now ] && { shift; start_unit "$1"; } ; exit $? ;;
  start) start_unit "$1" ;;
  reload|restart)
    if [ "$1" = apache2 ]; then apache2ctl graceful 2>/dev/null || apache2ctl start; exit $?; fi
    start_unit "$1" ;;
  stop) [ -f "$state/$1.pid" ] && kill "$(cat "$state/$1.pid")" 2>/dev/null; rm -f "$state/$1.pid"; exit 0 ;;
  show) echo "ExecMainStatus=$(cat "$state/$1.status" 2>/dev/null)"; echo "Result=exit-code" ;;
  cat) [ -f "$units/$1.service" ] && cat "$units/$1.service" ;;
  daemon-reload|is-active) exit 0 ;;
  *) echo "fake systemctl: $cmd not supported" >&2; exit 1 ;;
esac
