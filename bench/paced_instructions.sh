#!/bin/bash
# The service's own instructions per SIM exchange at a module's pace beside
# the minimal relay's (service_bench row l, one of 8 lines, under
# callgrind): each binary is counted over 20 and over 80 exchanges, and the
# difference over 60 is given, so that the start-up drops out.  Unlike the
# CPU figures of row l these do not move with the machine's load; they
# leave out what the kernel does for the system calls, which the two share.
#
#   bash bench/paced_instructions.sh BUILD [line|serial] [LABEL=BINARY]...
#
# BUILD: a native build with the benchmarks (build/bench); without binaries,
# that build's vok_module.  Needs root (the bench's namespaces) and valgrind.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: paced_instructions.sh BUILD [line|serial] [LABEL=BINARY]...}" && pwd)
mode=${2:-line}
shift $(($# < 2 ? $# : 2))
bins=("$@")
[ ${#bins[@]} -gt 0 ] || bins=("service=$build/vok_module")
out=$build/paced-instructions
rm -rf "$out"
mkdir -p "$out"
# The emulator hook of service_bench runs each binary under callgrind, its
# counts kept outside the bench's private /tmp.
cat >"$out/callgrind.sh" <<EOF
#!/bin/sh
exec valgrind -q --tool=callgrind --callgrind-out-file=$out/run/cg.\$\$ -- "\$@"
EOF
chmod +x "$out/callgrind.sh"
total() { sed -n 's/^totals: //p' "$1"; }
for b in "${bins[@]}"; do
  label=${b%%=*} path=$(cd "$(dirname "${b#*=}")" && pwd)/$(basename "${b#*=}")
  declare -A got=()
  for n in 20 80; do
    rm -rf "$out/run"
    mkdir -p "$out/run"
    (cd "$top" && unshare --mount --propagation private bash -c '
      . scripts/ns.sh
      own_etc hosts resolv.conf nsswitch.conf
      VOK_BENCH_EXCHANGES=$1 VOK_EMU=$2 "$3" l --lines 8 --mode "$4" --runs 1 --bin "x=$5"' \
      bench "$n" "$out/callgrind.sh" "$build/bench/service_bench" "$mode" "$path") >/dev/null 2>&1
    for f in "$out"/run/cg.*; do
      if grep -q "^cmd: .*floor_relay" "$f"; then got[floor$n]=$(total "$f")
      else got[svc$n]=$(total "$f"); fi
    done
  done
  if [ -z "${got[svc20]:-}" ] || [ -z "${got[svc80]:-}" ] || [ -z "${got[floor20]:-}" ] ||
     [ -z "${got[floor80]:-}" ]; then
    echo "$label: not counted (a run failed)"
    continue
  fi
  printf '%s, %s mode: %d instructions per exchange; the minimal relay %d\n' "$label" "$mode" \
    $(((got[svc80] - got[svc20]) / 60)) $(((got[floor80] - got[floor20]) / 60))
  unset got
done
