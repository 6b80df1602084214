#!/bin/bash
# Runs inside the container of scripts/systemd_test.sh, as a unit of its
# systemd (vok-test.service), and powers the container off at the end.
# Installs /root/tools.deb and /root/vok.deb and checks the packaged units
# under this systemd: nothing enabled or started without a key (postinst
# says so in one line), an enabled unit without a key skipped, not failed;
# with one, the service relays as the user _vok in line mode (the SIM
# server run by its own unit; the telephony process as another user, named
# by --telephony-user) and in serial-link mode (pseudo-terminals of group
# dialout as the modules' ports) against the package's simulators;
# vok-ctl status answers, also to a member of status-group; it runs
# without any capability; systemctl reload sends SIGHUP, which it logs and
# lives through; vok_module --check from a root shell reports what the
# running unit took (as _vok, its HOME; not root's ~/.vok_modulerc);
# systemctl stop ends it with status 0; a refused start
# (255) is not restarted; an upgrade runs the new binary; dpkg -r stops it
# and masks the unit; dpkg -P leaves no link of it; nothing of it is left
# in /tmp or /run.  What it finds goes to /root/result ("PASSED" or a
# "FAILED: ..." line) and to the console, the boot's journal to
# /root/journal.
set -u
result=/root/result
: >"$result"
say() { echo "$*" | tee -a "$result" >/dev/console; }
finish() {
  for p in ${peers:-}; do kill "$p" 2>/dev/null; done
  systemctl stop vok-sim-server vok_module 2>/dev/null
  echo "rc=$1" >>"$result"
  journalctl -b --no-pager >/root/journal 2>&1
  systemctl poweroff --no-block
  exit "$1"
}
fail() { say "FAILED: $*"; journalctl -u vok_module --no-pager -n 30 >>"$result" 2>&1; finish 1; }
# Waits for a condition (a shell command) for at most $2 seconds (20).
wait_for() {
  local i n=$((${2:-20} * 10))
  for i in $(seq "$n"); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}
service_pid() { systemctl show -p MainPID --value vok_module; }
peers=

key='a key with blanks'
printf '%s\n' "$key" >/root/key
settings() {  # RMSIM, the key, the server (none: no VOK_SVR line), VOK_MODULE_OPTS
  local server=${3:-127.0.0.1:56011}
  cat >/etc/default/vok_module <<EOF
TELPORT=2
VOK_ID=1
VOK_KEY='$2'
RMSIM=$1
EOF
  [ "$server" = none ] || echo "VOK_SVR=$server" >>/etc/default/vok_module
  [ -z "${4:-}" ] || echo "VOK_MODULE_OPTS=$4" >>/etc/default/vok_module
}

# ---- the packages: registered, nothing started without a key ---------------
dpkg -i /root/tools.deb >/root/dpkg.log 2>&1 || fail "dpkg -i of vok-sim-tools: $(cat /root/dpkg.log)"
systemctl is-enabled --quiet vok-sim-server && fail "vok-sim-server enabled by its package"
dpkg -i /root/vok.deb >/root/dpkg.log 2>&1 || fail "dpkg -i: $(cat /root/dpkg.log)"
systemctl is-enabled --quiet vok_module && fail "enabled without a key"
systemctl is-active --quiet vok_module && fail "started without a key"
grep -q '^vok_module is installed but not enabled: set VOK_KEY in /etc/default/vok_module .*then: systemctl enable --now vok_module$' \
  /root/dpkg.log || fail "postinst did not say what to set: $(cat /root/dpkg.log)"
id -Gn _vok | grep -qw dialout || fail "_vok is not in dialout: $(id _vok)"
[ "$(stat -c '%a %U %G' /etc/default/vok_module)" = "640 root _vok" ] ||
  fail "/etc/default/vok_module: $(stat -c '%a %U %G' /etc/default/vok_module)"
# Enabled without a key: skipped at its start (the condition), not failed.
systemctl enable vok_module 2>/dev/null
systemctl start vok_module
[ "$(systemctl show -p ActiveState --value vok_module)" = inactive ] ||
  fail "a start without a key: $(systemctl show -p ActiveState --value vok_module), not inactive"
[ "$(systemctl show -p ExecMainStatus --value vok_module)" != 255 ] || fail "a start without a key ran the service"
wait_for 'journalctl -u vok_module --no-pager | grep -q "no VOK_KEY in /etc/default/vok_module and no configuration server: not started"' ||
  fail "a start without a key was not explained"
systemctl disable vok_module 2>/dev/null
say "without a key: not enabled (postinst says what to set), an enabled unit skipped, not failed"

# Starts the simulated peers in a mode (line or serial): the SIM server by
# hand, or (unit) by its unit; the telephony process as root, or as the
# user $2.  Its sockets are made with umask 0: the service's user must be
# able to send to them.  The serial ports are of group dialout, mode 0660,
# as the machine's are.
start_peers() {
  local mode=$1 as=${2:-root} tel=(--lines 1,2 --boot contact --no-stdin --events)
  rm -f /root/sim.events /root/tel.events /root/ptys
  if [ "${3:-}" = unit ]; then
    printf "VOK_KEY='%s'\nVOK_SIM_SERVER_OPTS=--bind 127.0.0.1 --mode %s --events\n" "$key" "$mode" \
      >/etc/default/vok-sim-server
    systemctl start vok-sim-server || fail "systemctl start vok-sim-server"
    wait_for 'journalctl -u vok-sim-server --no-pager | grep -q ": ready"' ||
      fail "vok-sim-server did not start by its unit: $(journalctl -u vok-sim-server --no-pager | tail -5)"
    echo ready >/root/sim.events
  else
    vok-sim-server --bind 127.0.0.1 --key-file /root/key --mode "$mode" --no-stdin --events \
      >/root/sim.events 2>/root/sim.trace &
    peers="$peers $!"
  fi
  [ "$mode" = serial ] && tel+=(--serial --pty-file /root/ptys)
  setpriv --reuid="$(id -u "$as")" --regid="$(id -g "$as")" --init-groups sh -c 'umask 0; exec "$@"' tel \
    vok-tel-sim "${tel[@]}" >/root/tel.events 2>/root/tel.trace &
  peers="$peers $!"
  wait_for 'grep -q "^ready" /root/sim.events && grep -q "^ready" /root/tel.events' ||
    fail "the simulators did not start"
  if [ "$mode" = serial ]; then
    wait_for '[ "$(wc -l </root/ptys 2>/dev/null)" = 2 ]' || fail "no pseudo-terminals"
    while read -r line slave; do
      chgrp dialout "$slave" && chmod 0660 "$slave"
      ln -sf "$slave" "/dev/ttyS$((line + 4))"
    done </root/ptys
  fi
}
stop_peers() {
  systemctl stop vok-sim-server
  for p in $peers; do kill "$p" 2>/dev/null; done
  for p in $peers; do while kill -0 "$p" 2>/dev/null; do sleep 0.1; done; done
  peers=
}
sighups() { journalctl -u vok_module --no-pager | grep -c 'SIGHUP'; }
# Both lines read their SIMs through the service and the server.
relays() {
  wait_for 'grep -q "^boot line=1 ok=1" /root/tel.events && grep -q "^boot line=2 ok=1" /root/tel.events' 30 ||
    fail "$1: the modules did not read their SIMs: $(grep boot /root/tel.events)"
}
stops_cleanly() {
  systemctl stop vok_module
  [ "$(systemctl show -p ExecMainStatus --value vok_module)" = 0 ] ||
    fail "$1: stop ended with status $(systemctl show -p ExecMainStatus --value vok_module)"
  [ "$(systemctl show -p Result --value vok_module)" = success ] || fail "$1: the stop was no success"
  [ ! -e /run/vok_module ] || fail "$1: /run/vok_module left after the stop"
  ls -a /tmp | grep -q '^\.vok_cli' && fail "$1: line sockets left in /tmp"
  return 0
}

# ---- line mode --------------------------------------------------------------
# The telephony process runs as nobody (--telephony-user); the status
# socket is for the group adm too, of which _vok is a member, as is the
# operator (vokop) who asks.
settings 2 "$key" "" --telephony-user=nobody
usermod -a -G adm _vok
useradd -G adm vokop || fail "useradd vokop"
echo status-group=adm >>/etc/vok_module.conf
start_peers line nobody unit
# An options file in root's HOME, which the unit (User=_vok, ProtectHome)
# never reads: vok_module --check from a root shell must not show it.
echo timeout=30 >/root/.vok_modulerc
systemctl enable --now vok_module >/root/enable.log 2>&1 || fail "enable --now: $(cat /root/enable.log)"
wait_for 'systemctl is-active --quiet vok_module' || fail "not active"
relays "line mode"
pid=$(service_pid)
unit_home=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^HOME=//p')
wait_for 'journalctl -u vok_module --no-pager | grep -q "timeout=10000$"' ||
  fail "the unit's period is not the default's: $(journalctl -u vok_module --no-pager | grep timeout=)"
check=$(cd /root && HOME=/root vok_module --check --defaults /etc/default/vok_module 2>/root/check.err) ||
  fail "vok_module --check from a root shell: $check $(cat /root/check.err)"
[ "$(echo "$check" | sed -n 1p)" = "checked as: _vok (uid $(id -u _vok)), HOME $unit_home from its passwd entry, as the unit starts it" ] ||
  fail "the check's first line (the unit's HOME is $unit_home): $(echo "$check" | sed -n 1p)"
echo "$check" | grep -qx "monitor: every 10000 ms" || fail "the check's period is not the unit's: $check"
echo "$check" | grep -qx "running: pid $pid (holds /run/vok_module/vok_module.lock)" || fail "the check does not name the unit's pid: $check"
rm -f /root/.vok_modulerc
say "--check from a root shell checks as _vok with the unit's HOME ($unit_home) and reports the unit's period, not root's ~/.vok_modulerc"
status=$(vok-ctl status) || fail "vok-ctl status: $status"
echo "$status" | grep -Eq '^ +1 +101 +line ' || fail "vok-ctl status: $status"
pid=$(service_pid)
grep -Eq '^CapEff:\s+0+$' "/proc/$pid/status" || fail "capabilities: $(grep Cap "/proc/$pid/status")"
grep -Eq '^NoNewPrivs:\s+1$' "/proc/$pid/status" || fail "NoNewPrivs is not set"
[ "$(awk '/^Uid:/ { print $2 }' "/proc/$pid/status")" = "$(id -u _vok)" ] ||
  fail "the service runs as uid $(awk '/^Uid:/ { print $2 }' "/proc/$pid/status"), not _vok"
awk '/^Groups:/' "/proc/$pid/status" | grep -qw "$(getent group dialout | cut -d: -f3)" ||
  fail "dialout is not among the service's groups: $(grep Groups "/proc/$pid/status")"
[ "$(stat -c '%U %G %a' /run/vok_module/status)" = "_vok adm 660" ] ||
  fail "status socket: $(stat -c '%U %G %a' /run/vok_module/status): $(journalctl -u vok_module --no-pager | grep status)"
status=$(setpriv --reuid="$(id -u vokop)" --regid="$(id -g vokop)" --init-groups vok-ctl status 2>&1) ||
  fail "vok-ctl status as a member of adm: $status"
# systemctl reload: SIGHUP, logged; the same process runs on.
before=$(sighups)
systemctl reload vok_module || fail "systemctl reload"
wait_for '[ "$(sighups)" -gt "$before" ]' || fail "reload: no SIGHUP line in the journal"
[ "$(service_pid)" = "$pid" ] && systemctl is-active --quiet vok_module || fail "reload: the service did not run on"
say "line mode: relays both lines as _vok (telephony as nobody, the SIM server by its unit), vok-ctl status answers (status-group adm), no capabilities, reload"
stops_cleanly "line mode"
stop_peers
sed -i '/^status-group=adm$/d' /etc/vok_module.conf

# ---- serial-link mode: pseudo-terminals stand for the serial ports ---------
# The unit lets the service open serial ports alone; these ports are
# pseudo-terminals: a drop-in of the test's allows them too.
mkdir -p /etc/systemd/system/vok_module.service.d
printf '[Service]\nDeviceAllow=char-pts rw\n' >/etc/systemd/system/vok_module.service.d/test-ptys.conf
systemctl daemon-reload
settings 1 "$key"
start_peers serial
systemctl start vok_module || fail "start in serial-link mode"
relays "serial-link mode"
status=$(vok-ctl status) || fail "vok-ctl status: $status"
echo "$status" | grep -Eq '^ +1 +101 +serial ' || fail "vok-ctl status: $status"
say "serial-link mode: relays both lines over their serial ports"
stops_cleanly "serial-link mode"
stop_peers
rm -f /etc/systemd/system/vok_module.service.d/test-ptys.conf /dev/ttyS5 /dev/ttyS6
systemctl daemon-reload

# ---- a refused start is not started again ----------------------------------
settings 2 "$key" none
systemctl start vok_module 2>/dev/null
wait_for '[ "$(systemctl show -p ActiveState --value vok_module)" = failed ]' ||
  fail "a refused start: $(systemctl show -p ActiveState --value vok_module)"
[ "$(systemctl show -p ExecMainStatus --value vok_module)" = 255 ] || fail "a refused start's status"
# A restart would come RestartSec (5 s) after the refusal.
sleep 7
[ "$(systemctl show -p NRestarts --value vok_module)" = 0 ] ||
  fail "a refused start was started again $(systemctl show -p NRestarts --value vok_module) times"
[ "$(systemctl show -p ActiveState --value vok_module)" = failed ] || fail "a refused start came back"
say "a refused start (255): failed, not started again"
systemctl reset-failed vok_module

# ---- an upgrade runs the new binary; dpkg -r stops it ------------------------
settings 2 "$key"
start_peers line
systemctl start vok_module || fail "start before the upgrade"
wait_for 'systemctl is-active --quiet vok_module' || fail "not active before the upgrade"
before=$(service_pid)
dpkg -i /root/vok2.deb >/root/dpkg.log 2>&1 || fail "dpkg -i of the upgrade: $(cat /root/dpkg.log)"
wait_for 'systemctl is-active --quiet vok_module' || fail "not active after the upgrade"
after=$(service_pid)
[ "$after" != "$before" ] || fail "the service was not restarted by the upgrade"
case $(readlink "/proc/$after/exe") in
  *"(deleted)") fail "the upgraded service runs a removed binary" ;;
esac
say "upgrade: the service runs the new binary"
systemctl is-enabled --quiet vok_module || fail "enabled before, not after the upgrade"
dpkg -r vok-module >/root/dpkg.log 2>&1 || fail "dpkg -r: $(cat /root/dpkg.log)"
for p in /proc/[0-9]*; do
  case $(readlink "$p/exe" 2>/dev/null) in
    */vok_module | */vok_module" (deleted)") fail "pid ${p#/proc/} runs on after dpkg -r" ;;
  esac
done
stop_peers
[ ! -e /run/vok_module ] || fail "/run/vok_module left after dpkg -r"
leftover=$(ls -a /tmp /run | grep -E '^\.vok_cli|^\.vok_module|^vok_module' || true)
[ -z "$leftover" ] || fail "left in /tmp or /run: $leftover"
# The kept init script is no unit that fails: the unit is masked, and the
# script does nothing without its binary.
systemctl daemon-reload
[ "$(systemctl show -p LoadState --value vok_module)" = masked ] ||
  fail "after dpkg -r: LoadState $(systemctl show -p LoadState --value vok_module), not masked"
/etc/init.d/vok_module start || fail "the kept init script's start failed: $?"
systemctl is-failed --quiet vok_module && fail "vok_module failed after dpkg -r"
say "dpkg -r: stopped, the unit masked, nothing of it left in /tmp or /run"
dpkg -P vok-module >/root/dpkg.log 2>&1 || fail "dpkg -P: $(cat /root/dpkg.log)"
dpkg -P vok-sim-tools >/root/dpkg.log 2>&1 || fail "dpkg -P vok-sim-tools: $(cat /root/dpkg.log)"
left=$(ls /etc/systemd/system/vok_module.service /etc/systemd/system/*/vok_module.service \
  /etc/systemd/system/vok-sim-server.service 2>/dev/null || true)
[ -z "$left" ] || fail "left after dpkg -P: $left"
systemctl daemon-reload
[ "$(systemctl show -p LoadState --value vok_module)" = not-found ] ||
  fail "after dpkg -P: LoadState $(systemctl show -p LoadState --value vok_module)"
say "dpkg -P: no link, no mask left"
say "PASSED"
finish 0
