#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# Usage: scripts/deps.sh [--run]
set -euo pipefail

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
  # The packages' checks (scripts/package_test.sh): lintian, the unit rated
  # by systemd-analyze, the init script under busybox as on a gateway; and
  # a real systemd in a container (scripts/systemd_test.sh).
  pkgs+=(lintian systemd busybox systemd-container debootstrap)
  pkgs+=(wireguard-go wireguard-tools nftables)  # the VPN deployment's system test (vpn_systest)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
