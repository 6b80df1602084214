#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Usage: scripts/deps.sh [--run]
set -eEuo pipefail
trap 'echo "FAILED: $0 line $LINENO: $BASH_COMMAND" >&2' ERR

# With --run: only what building and running the service and its simulated
# peers needs (the demo); otherwise everything the tests and benchmarks need.
pkgs=(cmake ninja-build g++ iproute2 util-linux procps)
# Real cards for the SIM server: pcscd and libpcsclite (the server links it
# where it is found), and pcscd's virtual reader for the card program of the
# demo and the tests.
pkgs+=(pcscd libpcsclite-dev vsmartcard-vpcd)
if [ "${1:-}" != "--run" ]; then
  pkgs+=(g++-arm-linux-gnueabi g++-arm-linux-gnueabihf qemu-user googletest libgtest-dev
         libgmock-dev libuv1-dev libevent-dev libssl-dev libbenchmark-dev python3 python3-aiosmtpd
         socat faketime linux-perf tshark dpkg-dev groff-base man-db file)
  pkgs+=(clang libclang-rt-14-dev)  # libFuzzer, for the fuzz targets (scripts/fuzz.sh)
  pkgs+=(llvm)  # llvm-symbolizer: their reports with function names and lines
  pkgs+=(valgrind)  # callgrind: instructions per exchange (bench/paced_instructions.sh)
  # The packages' checks (scripts/package_test.sh): lintian, the unit rated
  # by systemd-analyze, the init script under busybox as on a gateway; and
  # a real systemd in a container (scripts/systemd_test.sh).
  pkgs+=(lintian systemd busybox systemd-container debootstrap)
  pkgs+=(wireguard-go wireguard-tools nftables)  # the VPN deployment's system test (vpn_systest)
  # The package's logrotate file, run in the init-script test.
  pkgs+=(logrotate)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# apt's and dpkg's output goes to a log file, named (with its end) when
# they fail.
log=${VOK_DEPS_LOG:-$(cd "$(dirname "$0")/.." && pwd)/build/deps.log}
mkdir -p "$(dirname "$log")"
echo "installing: ${missing[*]} (log: $log)"
: >"$log"
quiet() {
  "$@" >>"$log" 2>&1 && return 0
  local rc=$?
  tail -n 20 "$log" >&2
  echo "FAILED: $* (status $rc; the whole output is in $log)" >&2
  exit 1
}
quiet $sudo apt-get update
quiet $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
