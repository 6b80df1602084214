#!/bin/bash
# Counts how often the SIM path changes files of app/ per exchange, each way:
# builds an instrumented vok_module (-finstrument-functions on app/ only,
# scripts/file_changes/trace_hook.c) beside a dev build, runs the peers
# system test on it (a line-mode and a serial-link start with the
# simulators) and shows, per callback of the loop, the calls between app/
# files it made (scripts/file_changes/analyze.py).
#
#   bash scripts/file_changes.sh [BUILD]    (BUILD: build/dev, built first)
#
# The exchange towards the server is the telephony socket's callback
# (ata_info_callback, line mode) or the collector (net_write, serial-link
# mode); the way back is the server socket's callback (cli_callback).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/dev}" && pwd)
out=$build/file-changes
rm -rf "$out"
mkdir -p "$out/obj" "$out/traces"
cc -O1 -DTRACE_DIR="\"$out/traces\"" -c "$top/scripts/file_changes/trace_hook.c" -o "$out/obj/trace_hook.o"
for f in "$top"/app/*.cpp; do
  b=$(basename "$f" .cpp)
  [ "$b" = static_nss ] && continue
  c++ -DVOK_VERSION=\"0\" -D_GNU_SOURCE -I"$top" -g -O0 -fno-exceptions -std=gnu++20 \
      -finstrument-functions -fno-pie -c "$f" -o "$out/obj/$b.o" &
done
wait
c++ -no-pie -o "$out/vok_module" "$out"/obj/*.o "$build/libvok.a"
VOK_BIN=$out/vok_module "$build/tests/system/peers_systest" > "$out/peers.log" 2>&1 ||
  { echo "the peers test failed: $out/peers.log"; exit 1; }
for t in "$out"/traces/trace.*; do
  echo "== $(basename "$t")"
  python3 "$top/scripts/file_changes/analyze.py" "$out/vok_module" "$t" |
    grep -E "^(ata_info_callback|net_write|cli_callback|uart_callback) " || true
done
