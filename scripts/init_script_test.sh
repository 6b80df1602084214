#!/usr/bin/env bash
# The init script as an operator meets it, run by package_test.sh inside
# private mount and network namespaces (with /tmp, /run and /dev of their
# own), once per shell it is to work with:
#   init_script_test.sh SHELL BINDIR
# SHELL runs the script (/bin/sh, or busybox's ash); BINDIR, when not
# empty, comes first in PATH (busybox's applets for a gateway's userland).
# Expects /tmp/vok_module (the service), /tmp/init (the script),
# /tmp/logrotate.conf (the package's logrotate file), a user _vok whose
# HOME is /tmp/vokhome and root's HOME /tmp/roothome.
# Checks: a start from a pseudo-terminal session that then ends leaves the
# service running, detached (a session of its own, no descriptor of the
# caller), as the user _vok in group dialout, logging to the system log
# while VOK_MODULE_OPTS names other options; reload and force-reload send
# SIGHUP, which it logs and lives through; status, stop and the LSB
# statuses (with the pid file gone, the service is found through its lock;
# a stale pid file is status 1; a reload of a stopped service is 7); check
# reports what a start as _vok reads, whatever root's shell has in its HOME,
# and ends without "exiting ..."; with VOK_MODULE_USER=root it runs (and
# checks) as root; a refused start prints the
# service's own refusal; logrotate rotates the log file of a running
# service, which goes on writing to it.  Whatever way the test ends, it
# stops what it started.
set -eEuo pipefail
# A command that fails stops the script: it says which, and where.
trap 'echo "FAILED: $0 line $LINENO: $BASH_COMMAND" >&2' ERR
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

# The log file's directory is not world-writable: logrotate skips such.
export VOK_DAEMON=/tmp/vok_module VOK_DEFAULTS=/tmp/defaults VOK_LOGFILE=/tmp/log/vok.log
# shellcheck disable=SC2086
init() { $sh /tmp/init "$@"; }
pidfile=/run/vok_module/vok_module.pid
lockfile=/run/vok_module/vok_module.lock
rm -rf /run/vok_module /tmp/log /tmp/syslog /tmp/roothome /tmp/vokhome
mkdir -m 755 /tmp/log /tmp/roothome /tmp/vokhome
vok_uid=$(id -u _vok)
dialout_gid=$(getent group dialout | cut -d: -f3)

cat >/tmp/defaults <<'EOF'
TELPORT=1
VOK_SVR=127.0.0.1:56011
VOK_KEY='a key with blanks'
RMSIM=2
VOK_MODULE_OPTS=--log-time
EOF

# The system log: a stand-in at /dev/log that keeps what it gets, in a
# process group of its own (stopped at the end, whatever happens).
# Mode 0666, as a system log's socket is: the service is not root.
set -m
socat -u UNIX-RECV:/dev/log,perm=0666 OPEN:/tmp/syslog,creat,append &
syslog=$!
set +m
# At the end, also a failed one: the service (found by its lock or its pid
# file) and the session's control are stopped.
cleanup() {
  local p
  for p in $(cat "$lockfile" "$pidfile" /tmp/control.pid 2>/dev/null || true); do
    case $p in '' | *[!0-9]*) continue ;; esac
    kill -KILL "$p" 2>/dev/null || true
  done
  kill -TERM -- -"$syslog" 2>/dev/null || true
  rm -f /dev/log
}
trap cleanup EXIT
wait_for '[ -S /dev/log ]' || fail "no system log stand-in"

# ---- a start from a session that then ends --------------------------------
echo marker >/tmp/marker
# The caller holds descriptors of its own (7 and 12, both on the marker)
# and its session ends with the command: what stays in the session is hung
# up, as the control (a sleep in the same session) shows.  Hang-ups are
# let through whatever the test's caller ignores (nohup).
SHELL=/bin/bash env --default-signal=HUP script -qec "exec 7</tmp/marker 12</tmp/marker; $sh /tmp/init start; \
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
# Its own user, with dialout among its groups; the runtime directory and
# the lock are that user's.
[ "$(awk '/^Uid:/ { print $2 }' /proc/"$pid"/status)" = "$vok_uid" ] ||
  fail "the service runs as uid $(awk '/^Uid:/ { print $2 }' /proc/"$pid"/status), not _vok's $vok_uid"
awk '/^Groups:/' /proc/"$pid"/status | grep -qw "$dialout_gid" ||
  fail "dialout ($dialout_gid) is not among the groups: $(grep Groups /proc/"$pid"/status)"
[ "$(stat -c %u /run/vok_module)" = "$vok_uid" ] || fail "/run/vok_module is not _vok's"
[ "$(stat -c %u "$lockfile")" = "$vok_uid" ] || fail "the lock is not _vok's"
# --syslog stays when VOK_MODULE_OPTS names another option (--log-time).
wait_for 'grep -q "vok_module\[$pid\]: .*svr=127.0.0.1:56011 id=0" /tmp/syslog' ||
  fail "nothing in the system log: $(cat /tmp/syslog 2>/dev/null)"

# ---- reload and force-reload: SIGHUP, logged, lived through ---------------
# The stand-in keeps the datagrams as they come, without newlines: counted
# by their heads.
count_in_syslog() { { grep -o "$1" /tmp/syslog || true; } | wc -l; }
for action in reload force-reload; do
  before=$(count_in_syslog "vok_module\[$pid\]: [^<]*SIGHUP")
  init $action | grep -qx "vok_module reloaded (pid $pid)" || fail "$action said: $(init status)"
  wait_for '[ "$(count_in_syslog "vok_module\[$pid\]: [^<]*SIGHUP")" -gt "$before" ]' ||
    fail "$action: no SIGHUP line in the log (alive: $(kill -0 "$pid" 2>&1 && echo yes)): $(tail -n 4 /tmp/syslog)"
  # Signals after it are handled in order: the status dump of SIGUSR1 shows
  # that the service came through the SIGHUP.
  kill -USR1 "$pid"
  wait_for '[ "$(count_in_syslog "vok_module status at")" -gt "${dumps:-0}" ]' ||
    fail "no status dump after the $action"
  dumps=$(count_in_syslog "vok_module status at")
  kill -0 "$pid" 2>/dev/null || fail "$action stopped the service"
  [ "$(cat "$pidfile")" = "$pid" ] || fail "$action changed the pid file"
done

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
rc=0; init reload >/dev/null || rc=$?
[ "$rc" = 7 ] || fail "reload of a stopped service: $rc, not 7"

# ---- check: what the start reads, as its user and with its HOME -------------
# Root's shell has an options file and the service user has none, then
# the reverse: the check reports the period the start as _vok then runs
# with (its log's "timeout="), never root's.
echo timeout=30 >/tmp/roothome/.vok_modulerc
for vok_rc in "" timeout=20; do
  want=10000
  if [ -n "$vok_rc" ]; then echo "$vok_rc" >/tmp/vokhome/.vok_modulerc; want=20000; fi
  rc=0; HOME=/tmp/roothome init check >/tmp/check.out 2>/tmp/check.err || rc=$?
  [ "$rc" = 0 ] || fail "check: status $rc: $(cat /tmp/check.out /tmp/check.err)"
  [ "$(sed -n 1p /tmp/check.out)" = "checked as: _vok (uid $vok_uid), HOME /tmp/vokhome from its passwd entry, as the init script starts it" ] ||
    fail "check's first line: $(sed -n 1p /tmp/check.out)"
  grep -qx "monitor: every $want ms" /tmp/check.out || fail "check (${vok_rc:-no file of _vok}): $(cat /tmp/check.out)"
  ! grep -q "exiting \.\.\." /tmp/check.err || fail "the check ended as a start: $(cat /tmp/check.err)"
  HOME=/tmp/roothome init start >/tmp/start.out 2>&1 || { cat /tmp/start.out; fail "start after the check"; }
  pid=$(cat "$pidfile")
  wait_for 'grep -q "vok_module\[$pid\]: .*timeout=$want" /tmp/syslog' ||
    fail "the start as _vok does not run with timeout=$want: $(tail -c 600 /tmp/syslog)"
  init stop >/dev/null
done
rm -f /tmp/roothome/.vok_modulerc /tmp/vokhome/.vok_modulerc

# ---- a gateway that runs everything as root ----------------------------------
echo VOK_MODULE_USER=root >>/tmp/defaults
init start >/tmp/start.out 2>&1 || { cat /tmp/start.out; fail "start as root"; }
pid=$(cat "$pidfile")
[ "$(awk '/^Uid:/ { print $2 }' /proc/"$pid"/status)" = 0 ] || fail "VOK_MODULE_USER=root: not root"
[ "$(stat -c %u /run/vok_module)" = 0 ] || fail "VOK_MODULE_USER=root: /run/vok_module is not root's"
# Its check is root's too, with root's HOME from its passwd entry.
init check >/tmp/check.out 2>/dev/null || fail "check as root: $(cat /tmp/check.out)"
[ "$(sed -n 1p /tmp/check.out)" = "checked as: root (uid 0), HOME /tmp/roothome from its passwd entry, as the init script starts it" ] ||
  fail "check's first line with VOK_MODULE_USER=root: $(sed -n 1p /tmp/check.out)"
init stop | grep -qx "vok_module stopped" || fail "stop of the service run as root"
sed -i '/^VOK_MODULE_USER=/d' /tmp/defaults

# ---- logrotate: the log file of a running service ---------------------------
sed "s|^/var/log/vok_module.log |$VOK_LOGFILE |" /tmp/logrotate.conf >/tmp/logrotate.test
grep -q "^$VOK_LOGFILE {" /tmp/logrotate.test || fail "the logrotate file names no /var/log/vok_module.log"
echo VOK_MODULE_SYSLOG=no >>/tmp/defaults
init start >/tmp/start.out 2>&1 || { cat /tmp/start.out; fail "start without syslog"; }
pid=$(cat "$pidfile")
wait_for '[ -s "$VOK_LOGFILE" ]' || fail "nothing in the log file without syslog"
logrotate -f -s /tmp/logrotate.state /tmp/logrotate.test || fail "logrotate"
[ -s "$VOK_LOGFILE.1" ] || fail "logrotate made no $VOK_LOGFILE.1: $(ls /tmp/log)"
kill -USR1 "$pid"
wait_for 'grep -q "vok_module status at" "$VOK_LOGFILE"' || fail "the service does not write to the rotated log file"
[ "$(head -c 1 "$VOK_LOGFILE" | od -An -tu1 | tr -d ' ')" != 0 ] || fail "the rotated log file begins with a hole"
init stop >/dev/null
sed -i '/^VOK_MODULE_SYSLOG=/d' /tmp/defaults

# ---- a refused start prints the service's own refusal ---------------------
sed -i '/^VOK_KEY=/d' /tmp/defaults
rc=0; init start >/tmp/refused.out 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "a refused start: status $rc, not 1"
grep -q 'VOK_KEY is not set, refused' /tmp/refused.out || fail "the refusal was not shown: $(cat /tmp/refused.out)"
# The reasons went to the system log: the script's check, as the start's user.
grep -qx "checked as: _vok (uid $vok_uid), HOME /tmp/vokhome from its passwd entry, as the init script starts it" /tmp/refused.out ||
  fail "the check after the refused start was not as _vok: $(cat /tmp/refused.out)"
rc=0; init status >/dev/null || rc=$?
[ "$rc" = 3 ] || fail "status after a refused start: $rc, not 3"
# Without the system log the refusal is in the script's log file, which
# keeps the service's standard error.
echo VOK_MODULE_SYSLOG=no >>/tmp/defaults
rc=0; init start >/tmp/refused.out 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "a refused start without syslog: status $rc, not 1"
grep -q 'VOK_KEY is not set, refused' /tmp/refused.out || fail "the refusal was not shown: $(cat /tmp/refused.out)"
grep -q 'read_settings(): .*VOK_KEY is not set, refused' "$VOK_LOGFILE" || fail "the log file lacks the refusal"
echo "init script under $sh${bindir:+ (applets of $bindir)}: ok"
