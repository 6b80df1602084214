#!/usr/bin/env bash
# Demo run: builds the service and the simulated peers, then runs them all
# in a private /tmp and a private network (loopback only):
#   vok-syscfg-server  the gateway's settings (2 lines, line mode, id 1)
#   vok-sim-server     the remote SIM server with a virtual SIM per channel
#   vok-tel-sim        the telephony process, with a module per line
#   vok_module         the service
# The modules read their SIMs through the service as they would at boot, a
# few server commands and module events go through, and every program
# prints its trace; the run ends by itself after about 25 seconds with a
# summary of each peer.
#
#   tools/demo.sh            line mode ("+SIMDATA" lines), any user
#   tools/demo.sh --serial   serial-link mode: each module's SIM interface is
#                            a pseudo-terminal bound at /dev/ttyS5, /dev/ttyS6
#   tools/demo.sh --pcsc     line 1's card is a real one in a PC/SC reader:
#                            pcscd with its virtual reader (vsmartcard-vpcd)
#                            and vok-card-sim as the card; it is pulled out
#                            and put back (with --serial too: serial mode)
#
# Needs cmake, ninja, g++ and unshare (util-linux), ip (iproute2).  Without
# root it enters a user namespace (unshare -r), which Debian 12 allows.
# VOK_DEMO_BUILD overrides the build directory (build-demo).
set -euo pipefail

usage() {
  cat <<EOF
Usage: $0 [--serial] [--pcsc]
Builds vok_module and its simulated peers, then runs them together for about
25 seconds in a private /tmp and network (loopback only), with a readable
trace of every program and a summary of each peer at the end:
  vok-syscfg-server  the gateway's settings: 2 lines, gateway id 1
  vok-sim-server     the remote SIM server, a virtual SIM card per channel
  vok-tel-sim        the telephony process, with a GSM module per line
  vok_module         the service

Options:
  --serial    serial-link mode: each module's SIM interface is a
              pseudo-terminal bound at /dev/ttyS5 and /dev/ttyS6
              (default: line mode, the SIM data as "+SIMDATA" lines)
  --pcsc      line 1's SIM is a card in a PC/SC reader: pcscd runs in the
              demo's namespaces with its virtual reader, vok-card-sim plays
              the card (its own ATR and IMSI), and the card is pulled out
              and put back; needs pcscd, libpcsclite-dev and vsmartcard-vpcd
  -h, --help  print this text and exit

Environment:
  VOK_DEMO_BUILD  the build directory (default: build-demo in the checkout)

Runs as any user: without root it enters a user namespace.  Needs cmake,
ninja, g++, unshare and ip; scripts/deps.sh --run installs them.
EOF
}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
mode=line
pcsc=
for arg in "$@"; do
  case "$arg" in
    --serial) mode=serial ;;
    --pcsc) pcsc=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "$0: unknown argument \"$arg\" (see $0 --help)" >&2; exit 2 ;;
  esac
done
build=$(realpath -m "${VOK_DEMO_BUILD:-$top/build-demo}")

if [ -z "${VOK_DEMO_INSIDE:-}" ]; then
  bash "$top/scripts/deps.sh" --run
  echo "== building in $build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$top" --preset dev -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_TESTS=OFF >/dev/null
  fi
  ninja -C "$build" vok_module vok-sim-server vok-tel-sim vok-syscfg-server vok-ctl vok-card-sim >/dev/null
  if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --mount --net --propagation private)
  else
    ns=(unshare --map-root-user --mount --net --propagation private)
  fi
  exec env VOK_DEMO_INSIDE=1 VOK_DEMO_BUILD="$build" "${ns[@]}" bash "$0" "$@"
fi

# ---- inside the private namespaces ------------------------------------------
ip link set lo up

# The entry of /tmp (/tmp/NAME -> NAME) that holds a path, or nothing.
tmp_entry() {
  case "$1" in
    /tmp/?*) local rest=${1#/tmp/}; echo "${rest%%/*}" ;;
  esac
}

# Covers /tmp with an empty tmpfs, the gateway's /tmp of the demo.  A
# checkout or build tree below /tmp stays reachable at its path: bound from
# the covered /tmp through a descriptor opened before the cover went on.
cover_tmp() {
  local keep=() e old_tmp
  for e in "$(tmp_entry "$(realpath "$top")")" "$(tmp_entry "$build")"; do
    [ -n "$e" ] && [[ " ${keep[*]} " != *" $e "* ]] && keep+=("$e")
  done
  exec {old_tmp}</tmp
  mount -t tmpfs -o size=16m none /tmp
  for e in "${keep[@]}"; do
    mkdir "/tmp/$e"
    # Taken as it stands: mount would otherwise resolve the descriptor's
    # path to the new /tmp.
    mount --no-canonicalize --rbind "/proc/self/fd/$old_tmp/$e" "/tmp/$e"
  done
  exec {old_tmp}<&-
}
cover_tmp
# The service's runtime directory (/run/vok_module) is the demo's own too.
mount -t tmpfs -o size=1m,mode=755 none /run
work=/tmp/demo
mkdir -p "$work"
bin=$build
tools=$build/tools
lines=2
key=demo-key-0123456789

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# Prefixes each line of the service's log with the time and a tag, like the
# peers' own traces.
stamp() {
  local line t us
  while IFS= read -r line; do
    t=$EPOCHREALTIME
    us=${t#*.}
    printf '%(%H:%M:%S)T.%s %-7s| %s\n' "${t%.*}" "${us:0:3}" "$1" "$line"
  done
}

say() { printf '\n==== %s\n' "$*"; }
sim() { "$tools/vok-ctl" "$work/sim.ctl" "$@" >/dev/null || echo "(sim-server refused: $*)"; }
card() { "$tools/vok-ctl" "$work/card.ctl" "$@" >/dev/null || echo "(card-sim refused: $*)"; }
tel() { "$tools/vok-ctl" "$work/tel.ctl" "$@" >/dev/null || echo "(tel-sim refused: $*)"; }

# Waits (at most 10 s) until a path exists.
wait_for() {
  local i
  for i in $(seq 100); do [ -e "$1" ] && return 0; sleep 0.1; done
  echo "timed out waiting for $1" >&2
  exit 1
}

rmsim=2
[ "$mode" = serial ] && rmsim=0
cat >"$work/settings.conf" <<EOF
# settings of the demo gateway
TELPORT=$lines
VOK_SVR=127.0.0.1:56011
VOK_ID=1
VOK_KEY=$key
RMSIM=$rmsim
LINE1_GSM_STATUS=LOGIN
LINE2_GSM_STATUS=NOT_REGISTERED
EOF
printf '%s\n' "$key" >"$work/key"
chmod 600 "$work/key"

sim_args=(--bind 127.0.0.1 --key-file "$work/key" --mode "$mode" --control "$work/sim.ctl"
          --no-stdin --no-copies --duration 60)
if [ -n "$pcsc" ]; then
  say "pcscd with its virtual reader, and a card in it"
  for f in /usr/sbin/pcscd /usr/lib/pcsc/drivers/serial/libifdvpcd.so; do
    [ -e "$f" ] || { echo "$f is missing: install pcscd and vsmartcard-vpcd" >&2; exit 1; }
  done
  # pcscd's /run/pcscd and reader configuration are the demo's own: one
  # entry of the virtual reader, whose first reader takes a card on TCP
  # port 35963 (0x8C7B).
  mkdir /run/pcscd "$work/reader.conf.d"
  printf '%s\n' 'FRIENDLYNAME "Virtual PCD"' 'DEVICENAME /dev/null:0x8C7B' \
    'LIBPATH /usr/lib/pcsc/drivers/serial/libifdvpcd.so' 'CHANNELID 0x8C7B' \
    >"$work/reader.conf.d/vpcd"
  pcscd --foreground --config "$work/reader.conf.d" > >(stamp pcscd) 2>&1 &
  pids+=($!)
  wait_for /run/pcscd/pcscd.comm
  # A card of its own (IMSI 001010000009001), with an ATR of its own.
  "$tools/vok-card-sim" --id 9001 --atr 3b1696564f4b504353 --control "$work/card.ctl" \
    --no-stdin --duration 60 &
  pids+=($!)
  wait_for "$work/card.ctl"
  sleep 1  # pcscd looks at its readers every 400 ms
  echo "the readers pcscd sees (vok-sim-server --list-readers):"
  "$tools/vok-sim-server" --list-readers | sed 's/^/  /'
  sim_args+=(--card "101=pcsc:Virtual PCD 00 00")
fi

say "starting the peers ($mode mode)"
"$tools/vok-syscfg-server" --file "$work/settings.conf" --trace &
pids+=($!)
"$tools/vok-sim-server" "${sim_args[@]}" &
pids+=($!)

tel_args=(--lines "$lines" --control "$work/tel.ctl" --no-stdin --duration 60)
if [ "$mode" = serial ]; then
  # The modules' serial ports: a private /dev in which /dev/ttyS5.. are
  # the slave ends of pseudo-terminals held by the module simulator.
  mkdir -p /tmp/host-dev
  mount --rbind /dev /tmp/host-dev
  mount -t tmpfs -o size=1m,mode=755 none /dev
  mkdir /dev/pts
  # A pseudo-terminal instance of our own (works in a user namespace too).
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
  for n in null zero urandom random tty; do
    touch "/dev/$n"
    mount --bind "/tmp/host-dev/$n" "/dev/$n"
  done
  ln -s pts/ptmx /dev/ptmx
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  tel_args+=(--serial --pty-file "$work/ptys")
fi
"$tools/vok-tel-sim" "${tel_args[@]}" &
pids+=($!)
wait_for "$work/sim.ctl"
wait_for "$work/tel.ctl"
wait_for /tmp/.syscfg-server
if [ "$mode" = serial ]; then
  wait_for "$work/ptys"
  while read -r line slave; do
    port=/dev/ttyS$((line + 4))
    touch "$port"
    mount --bind "$slave" "$port"
    echo "module of line $line: $port -> $slave"
  done <"$work/ptys"
fi

say "starting vok_module"
"$bin/vok_module" 2> >(stamp vok) &
vok=$!
pids+=($vok)

sleep 1
say "the modules boot and read their SIMs through the service"
tel boot 1
sleep 1
tel boot 2
sleep 1.5
say "module events from the telephony process"
tel mlogin 1
tel regstart 2
tel mbusy 1
sleep 0.3
tel gexp 1 42
tel midle 1
sleep 1

say "server commands"
sim send module-reboot 101
sleep 0.3
sim send set-imei 101 490154203237518
sleep 0.3
sim send limits 102 -1 3600
sleep 0.3
sim send net-check 101
sleep 0.3
sim send sim-power-off 102
sleep 0.3
sim send no-bind 101
sleep 1

say "a lost answer: the service resends the request after 400 ms"
sim drop 1
tel apdu 1 a0f2000016
sleep 2

if [ -n "$pcsc" ]; then
  say "line 1's card is pulled out of the reader: a SIM power-off for the line, no answers"
  card remove
  sleep 1.5
  tel apdu 1 a0f2000016
  sleep 4
  say "the card is put back: a SIM change for the line, which reads it again"
  card insert
  sleep 1.5
  tel boot 1
  sleep 2
fi

if [ "$mode" = serial ]; then
  say "control words for the module's card interface, then line 2 resets its card and reads it again"
  tel mcue 1
  sleep 0.3
  tel mcud 1
  sleep 0.5
  tel boot 2
else
  say "SIM reset from the telephony process, then the module reads its SIM again"
  tel simreset 2
  sleep 0.5
  tel boot 2
fi
sleep 3

say "quiet: the module monitor checks line 2, which is not logged in"
sleep 8

say "the service's status table (vok-ctl status; --json for scripts)"
"$tools/vok-ctl" status || echo "(no status from vok_module)"

say "stopping"
kill "$vok" 2>/dev/null || true
wait "$vok" 2>/dev/null || true
tel quit
sim quit
[ -z "$pcsc" ] || card quit
kill "${pids[0]}" 2>/dev/null || true
sleep 0.5
trap - EXIT
cleanup
say "done"
