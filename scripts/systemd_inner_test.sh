#!/bin/bash
# Runs inside the container of scripts/systemd_test.sh, as a unit of its
# systemd (vok-test.service), and powers the container off at the end.
# Installs /root/vok.deb and checks the packaged unit under this systemd:
# nothing started without a key; with one, the service relays in line mode
# and in serial-link mode (pseudo-terminals as the modules' ports) against
# the package's simulators; vok-ctl status answers; it runs without any
# capability; systemctl stop ends it with status 0; a refused start (255)
# is not restarted; an upgrade runs the new binary; dpkg -r stops it; and
# nothing of it is left in /tmp or /run.  What it finds goes to
# /root/result ("PASSED" or a "FAILED: ..." line) and to the console, the
# boot's journal to /root/journal.
set -u
result=/root/result
: >"$result"
say() { echo "$*" | tee -a "$result" >/dev/console; }
finish() {
  for p in ${peers:-}; do kill "$p" 2>/dev/null; done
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
settings() {  # RMSIM, and the key
  cat >/etc/default/vok_module <<EOF
TELPORT=2
VOK_SVR=127.0.0.1:56011
VOK_ID=1
VOK_KEY='$2'
RMSIM=$1
EOF
}

# ---- the package: registered, nothing started without a key ---------------
dpkg -i /root/vok.deb >/root/dpkg.log 2>&1 || fail "dpkg -i: $(cat /root/dpkg.log)"
systemctl is-enabled --quiet vok_module && fail "enabled without a key"
systemctl is-active --quiet vok_module && fail "started without a key"

# Starts the simulated peers in a mode (line or serial).
start_peers() {
  local mode=$1 tel=(--lines 1,2 --boot contact --no-stdin --events)
  rm -f /root/sim.events /root/tel.events /root/ptys
  vok-sim-server --bind 127.0.0.1 --key-file /root/key --mode "$mode" --no-stdin --events \
    >/root/sim.events 2>/root/sim.trace &
  peers="$peers $!"
  [ "$mode" = serial ] && tel+=(--serial --pty-file /root/ptys)
  vok-tel-sim "${tel[@]}" >/root/tel.events 2>/root/tel.trace &
  peers="$peers $!"
  wait_for 'grep -q "^ready" /root/sim.events && grep -q "^ready" /root/tel.events' ||
    fail "the simulators did not start"
  if [ "$mode" = serial ]; then
    wait_for '[ "$(wc -l </root/ptys 2>/dev/null)" = 2 ]' || fail "no pseudo-terminals"
    while read -r line slave; do ln -sf "$slave" "/dev/ttyS$((line + 4))"; done </root/ptys
  fi
}
stop_peers() {
  for p in $peers; do kill "$p" 2>/dev/null; done
  for p in $peers; do while kill -0 "$p" 2>/dev/null; do sleep 0.1; done; done
  peers=
}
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
settings 2 "$key"
start_peers line
systemctl enable --now vok_module >/root/enable.log 2>&1 || fail "enable --now: $(cat /root/enable.log)"
wait_for 'systemctl is-active --quiet vok_module' || fail "not active"
relays "line mode"
status=$(vok-ctl status) || fail "vok-ctl status: $status"
echo "$status" | grep -Eq '^ +1 +101 +line ' || fail "vok-ctl status: $status"
pid=$(service_pid)
grep -Eq '^CapEff:\s+0+$' "/proc/$pid/status" || fail "capabilities: $(grep Cap "/proc/$pid/status")"
grep -Eq '^NoNewPrivs:\s+1$' "/proc/$pid/status" || fail "NoNewPrivs is not set"
say "line mode: relays both lines, vok-ctl status answers, no capabilities"
stops_cleanly "line mode"
stop_peers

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
settings 2 ""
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
say "dpkg -r: stopped, nothing of it left in /tmp or /run"
say "PASSED"
finish 0
