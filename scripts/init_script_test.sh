#!/usr/bin/env bash
# The init script as an operator meets it, run by package_test.sh inside
# private mount and network namespaces (with /tmp, /run and /dev of their
# own), once per shell it is to work with:
#   init_script_test.sh SHELL BINDIR
# SHELL runs the script (/bin/sh, or busybox's ash); BINDIR, when not
# empty, comes first in PATH (busybox's applets for a gateway's userland).
# Expects /tmp/vok_module (the service) and /tmp/init (the script).
# Checks: a start from a pseudo-terminal session that then ends leaves the
# service running, detached (a session of its own, no descriptor of the
# caller), logging to the system log while VOK_MODULE_OPTS names other
# options; SIGHUP does not stop it; status, stop and the LSB statuses (with
# the pid file gone, the service is found through its lock; a stale pid
# file is status 1); a refused start prints the service's own refusal.
set -euo pipefail
sh=$1
bindir=${2:-}
[ -z "$bindir" ] || export PATH="$bindir:$PATH"
fail() { echo "FAILED ($sh): $*" >&2; exit 1; }

# Waits for a condition (a shell command) for at most 10 s.
wait_for() {
  local i
  for i in $(seq 100); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

export VOK_DAEMON=/tmp/vok_module VOK_DEFAULTS=/tmp/defaults VOK_LOGFILE=/tmp/vok.log
# shellcheck disable=SC2086
init() { $sh /tmp/init "$@"; }
pidfile=/run/vok_module/vok_module.pid
rm -rf /run/vok_module /tmp/vok.log /tmp/syslog

cat >/tmp/defaults <<'EOF'
TELPORT=1
VOK_SVR=127.0.0.1:56011
VOK_KEY='a key with blanks'
RMSIM=2
VOK_MODULE_OPTS=--log-time
EOF

# The system log: a stand-in at /dev/log that keeps what it gets, in a
# process group of its own (stopped at the end, whatever happens).
set -m
socat -u UNIX-RECV:/dev/log OPEN:/tmp/syslog,creat,append &
syslog=$!
set +m
trap 'kill -TERM -- -$syslog 2>/dev/null || true; rm -f /dev/log' EXIT
wait_for '[ -S /dev/log ]' || fail "no system log stand-in"

# ---- a start from a session that then ends --------------------------------
echo marker >/tmp/marker
# The caller holds descriptors of its own (7 and 12, both on the marker)
# and its session ends with the command: what stays in the session is hung
# up, as the control (a sleep in the same session) shows.
SHELL=/bin/bash script -qec "exec 7</tmp/marker 12</tmp/marker; $sh /tmp/init start; \
  sleep 300 & echo \$! >/tmp/control.pid" /dev/null >/tmp/start.out 2>&1 ||
  { cat /tmp/start.out; fail "start from a pseudo-terminal"; }
grep -q 'vok_module started (pid [0-9]*)' /tmp/start.out || fail "start said: $(cat /tmp/start.out)"
control=$(cat /tmp/control.pid)
wait_for "! kill -0 $control 2>/dev/null" || { kill "$control"; fail "the session's end hung up nothing: the test proves nothing"; }
pid=$(cat "$pidfile")
kill -0 "$pid" 2>/dev/null || fail "the service died with the session"
[ "$(ps -o sid= -p "$pid" | tr -d ' ')" = "$pid" ] || fail "the service is not in a session of its own"
[ "$(readlink /proc/"$pid"/fd/0)" = /dev/null ] || fail "standard input is $(readlink /proc/"$pid"/fd/0)"
for fd in /proc/"$pid"/fd/*; do
  [ "$(readlink "$fd")" != /tmp/marker ] || fail "the service holds the caller's descriptor ${fd##*/}"
done
init status | grep -qx "vok_module is running (pid $pid)" || fail "status: $(init status)"
[ -S /tmp/.vok_cli1 ] || fail "no line socket while running"
# --syslog stays when VOK_MODULE_OPTS names another option (--log-time).
wait_for 'grep -q "vok_module\[$pid\]: .*svr=127.0.0.1:56011 id=0" /tmp/syslog' ||
  fail "nothing in the system log: $(cat /tmp/syslog 2>/dev/null)"

# ---- SIGHUP does not stop it ---------------------------------------------
kill -HUP "$pid"
# Signals after it are handled in order: the status dump of SIGUSR1 shows
# that the service came through the SIGHUP.
kill -USR1 "$pid"
wait_for 'grep -q "vok_module status at" /tmp/syslog' || fail "no status dump after SIGHUP (alive: $(kill -0 "$pid" 2>&1 && echo yes))"
kill -0 "$pid" 2>/dev/null || fail "SIGHUP stopped the service"

# ---- found through its lock when the pid file is gone ---------------------
rm -f "$pidfile"
init status | grep -qx "vok_module is running (pid $pid)" || fail "status without a pid file: $(init status)"
init stop | grep -qx "vok_module stopped" || fail "stop without a pid file"
! kill -0 "$pid" 2>/dev/null || fail "still running after stop"
[ ! -e /tmp/.vok_cli1 ] || fail "line socket left behind"

# ---- LSB statuses --------------------------------------------------------
rc=0; init status >/dev/null || rc=$?
[ "$rc" = 3 ] || fail "status of a stopped service: $rc, not 3"
sh -c 'exit 0' & dead=$!; wait "$dead"
echo "$dead" >"$pidfile"
rc=0; init status >/dev/null || rc=$?
[ "$rc" = 1 ] || fail "status with a stale pid file: $rc, not 1"
init stop | grep -qx "vok_module is not running" || fail "stop of a stopped service"
[ ! -e "$pidfile" ] || fail "stop left the stale pid file"
rc=0; init bogus 2>/dev/null || rc=$?
[ "$rc" = 2 ] || fail "a bogus action: $rc, not 2"

# ---- a refused start prints the service's own refusal ---------------------
sed -i '/^VOK_KEY=/d' /tmp/defaults
rc=0; init start >/tmp/refused.out 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "a refused start: status $rc, not 1"
grep -q 'VOK_KEY is not set, refused' /tmp/refused.out || fail "the refusal was not shown: $(cat /tmp/refused.out)"
rc=0; init status >/dev/null || rc=$?
[ "$rc" = 3 ] || fail "status after a refused start: $rc, not 3"
# Without the system log the refusal is in the script's log file, which
# keeps the service's standard error.
echo VOK_MODULE_SYSLOG=no >>/tmp/defaults
rc=0; init start >/tmp/refused.out 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "a refused start without syslog: status $rc, not 1"
grep -q 'VOK_KEY is not set, refused' /tmp/refused.out || fail "the refusal was not shown: $(cat /tmp/refused.out)"
grep -q 'read_settings(): .*VOK_KEY is not set, refused' /tmp/vok.log || fail "the log file lacks the refusal"
echo "init script under $sh${bindir:+ (applets of $bindir)}: ok"
