#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang, ASan + UBSan) and runs them.
#
#   scripts/fuzz.sh --build            build only (build/fuzz)
#   scripts/fuzz.sh --ci [SECONDS]     every target for SECONDS (default 20)
#                                      from its committed seeds; fails on any
#                                      crash, leak, hang or sanitizer finding
#   scripts/fuzz.sh --campaign [RUNS]  every target for RUNS executions
#                                      (default 10000000), the corpus kept in
#                                      build/fuzz/campaign/<target>; prints a
#                                      table of executions per target
#
# FUZZ_JOBS sets how many targets run at once (default: half the cores, at
# least 1, at most 4 for --ci and 6 for --campaign); FUZZ_TARGETS limits the
# run to some targets ("net_msg smtp").  A finding is kept as
# build/fuzz/artifacts/<target>-crash-... (or leak-, timeout-, oom-); rerun
# it with build/fuzz/<target>_fuzz <file>.  Targets enter private mount and
# network namespaces of their own: run as root, or where user namespaces
# are allowed.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=$top/build/fuzz

all_targets=(net_msg ata_info sim_hex uart options syscfg sockaddr hosts elf btrace_walk smtp)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

jobs_for() {  # cap
  local n=$(( $(nproc) / 2 ))
  [ "$n" -ge 1 ] || n=1
  [ "$n" -le "$1" ] || n=$1
  echo "${FUZZ_JOBS:-$n}"
}

build_targets() {
  command -v clang++ >/dev/null || { echo "clang++ not found (scripts/deps.sh installs it)"; exit 1; }
  CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVOK_FUZZ=ON >/dev/null
  ninja -C "$build" -j "$(jobs_for 8)"
}

# Runs one target: name, corpus directory, log file, libFuzzer flags...
run_target() {
  local t=$1 corpus=$2 log=$3
  shift 3
  mkdir -p "$corpus" "$build/artifacts"
  # The per-input limit catches a hang (a read that waits for ever).
  "$build/${t}_fuzz" "$corpus" "$top/fuzz/corpus/$t" \
      -artifact_prefix="$build/artifacts/$t-" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 "$@" >"$log" 2>&1
}

# Runs the targets, at most $1 at a time; $2 is the mode, the rest go to
# libFuzzer.  Prints one line per target; returns 1 when any failed.
run_all() {
  local parallel=$1 mode=$2
  shift 2
  local logs=$build/logs/$mode
  rm -rf "$logs"
  mkdir -p "$logs"
  local pids=() names=()
  for t in "${targets[@]}"; do
    local corpus=$build/$mode/$t
    [ "$mode" = ci ] && rm -rf "$corpus"
    run_target "$t" "$corpus" "$logs/$t.log" "$@" &
    pids+=($!)
    names+=("$t")
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  done
  local failed=0
  printf '%-12s %12s %10s %9s  %s\n' target executions seconds exec/s result
  for i in "${!pids[@]}"; do
    local t=${names[$i]} rc=0
    wait "${pids[$i]}" || rc=$?
    local log=$logs/$t.log
    local runs secs rate
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
    local result=ok
    if [ "$rc" -ne 0 ]; then
      result="FAILED (status $rc, see $log)"
      failed=1
    fi
    printf '%-12s %12s %10s %9s  %s\n' "$t" "${runs:-?}" "${secs:-?}" "${rate:-?}" "$result"
  done
  return $failed
}

case "${1:-}" in
  --build)
    build_targets
    ;;
  --ci)
    secs=${2:-20}
    build_targets
    echo "== fuzz targets, ${secs} s each, $(jobs_for 4) at a time"
    run_all "$(jobs_for 4)" ci -max_total_time="$secs" || { echo "FAILED: fuzz targets"; exit 1; }
    ;;
  --campaign)
    runs=${2:-10000000}
    build_targets
    echo "== fuzz campaign, $runs executions per target, $(jobs_for 6) at a time"
    run_all "$(jobs_for 6)" campaign -runs="$runs" | tee "$build/campaign-summary.txt"
    exit "${PIPESTATUS[0]}"
    ;;
  *)
    sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
