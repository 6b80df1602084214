#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang, ASan + UBSan) and runs
# them: the targets that the build lists (fuzz/CMakeLists.txt, written to
# build/fuzz/fuzz_targets.txt).
#
#   scripts/fuzz.sh --build            build only (build/fuzz)
#   scripts/fuzz.sh --ci [SECONDS]     every target for SECONDS (default 20)
#                                      from its committed seeds; fails on any
#                                      crash, leak, hang or sanitizer finding
#   scripts/fuzz.sh --campaign [RUNS]  every target for RUNS executions
#                                      (default 10000000), the corpus kept in
#                                      build/fuzz/campaign/<target>; prints a
#                                      table of executions per target
#                                      (seconds: summed over its processes)
#
# FUZZ_JOBS sets how many fuzzing processes run at once (default: half the
# cores, at least 1, at most 4 for --ci and 6 for --campaign); FUZZ_SHARES
# how many processes share a target's campaign (default 2, so that the
# slowest targets do not run on alone at the end); FUZZ_TARGETS limits the
# run to some targets ("net_msg smtp").  A finding is kept as
# build/fuzz/artifacts/<target>-crash-... (or leak-, timeout-, oom-); rerun
# it with build/fuzz/<target>_fuzz <file>.  Targets enter private mount and
# network namespaces of their own: run as root, or where user namespaces
# are allowed.  FUZZ_ARGS adds libFuzzer flags ("-max_len=1024").
# FUZZ_BUILD names another build directory (default build/fuzz), e.g. for
# a campaign that runs on while the targets change; FUZZ_CMAKE_ARGS adds
# configure arguments ("-DVOK_WERROR=ON", as scripts/test.sh does).
set -eEuo pipefail
# A command that fails stops the script: it says which, and where.
trap 'echo "FAILED: $0 line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
top=$PWD
share_runs=0
build=${FUZZ_BUILD:-$top/build/fuzz}

targets=()  # read from the build (read_targets)

jobs_for() {  # cap
  local n=$(( $(nproc) / 2 ))
  [ "$n" -ge 1 ] || n=1
  [ "$n" -le "$1" ] || n=$1
  echo "${FUZZ_JOBS:-$n}"
}

build_targets() {
  command -v clang++ >/dev/null || { echo "clang++ not found (scripts/deps.sh installs it)"; exit 1; }
  # A tree configured from fuzz/ alone, as the targets once were, cannot be
  # configured from the top: it is made again.
  if grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$top/fuzz" "$build/CMakeCache.txt" 2>/dev/null; then
    rm -rf "$build"
  fi
  # shellcheck disable=SC2086  # FUZZ_CMAKE_ARGS: words on purpose
  cmake --preset fuzz -B "$build" ${FUZZ_CMAKE_ARGS:-} >/dev/null
  cmake --build "$build" -j "$(jobs_for 8)"
  read_targets
}

# The targets that the build lists, or those of FUZZ_TARGETS among them.
read_targets() {
  local all=()
  mapfile -t all <"$build/fuzz_targets.txt"
  read -r -a targets <<<"${FUZZ_TARGETS:-${all[*]}}"
  local t
  for t in "${targets[@]}"; do
    [[ " ${all[*]} " == *" $t "* ]] || { echo "no fuzz target $t (the build has: ${all[*]})"; exit 2; }
  done
}

# Runs one target: name, corpus directory, log file, libFuzzer flags...
run_target() {
  local t=$1 corpus=$2 log=$3
  shift 3
  mkdir -p "$corpus" "$build/artifacts"
  # The per-input limit catches a hang (a read that waits for ever).
  "$build/${t}_fuzz" "$corpus" "$top/fuzz/corpus/$t" \
      -artifact_prefix="$build/artifacts/$t-" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 "$@" ${FUZZ_ARGS:-} >"$log" 2>&1
}

# Runs the targets, at most $1 processes at a time; $2 is the mode, $3 how
# many processes share each target's work (its corpus directory too), the
# rest go to libFuzzer ("@RUNS" in them is the executions of one share).
# Prints one line per target; returns 1 when any failed.
run_all() {
  local parallel=$1 mode=$2 shares=$3
  shift 3
  local logs=$build/logs/$mode
  rm -rf "$logs"
  mkdir -p "$logs"
  local pids=() names=()
  for t in "${targets[@]}"; do
    local corpus=$build/$mode/$t
    [ "$mode" = ci ] && rm -rf "$corpus"
    for ((s = 0; s < shares; s++)); do
      run_target "$t" "$corpus" "$logs/$t.$s.log" "${@/#@RUNS/-runs=$share_runs}" &
      pids+=($!)
      names+=("$t.$s")
      while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    done
  done
  local failed=0 rcs=()
  for i in "${!pids[@]}"; do
    rcs[$i]=0
    wait "${pids[$i]}" || rcs[$i]=$?
  done
  printf '%-13s %12s %8s %9s %7s %8s  %s\n' target executions seconds exec/s cov features result
  for t in "${targets[@]}"; do
    local runs=0 secs=0 cov=0 ft=0 result=ok
    for i in "${!names[@]}"; do
      [ "${names[$i]%.*}" = "$t" ] || continue
      local log=$logs/${names[$i]}.log r d c f
      r=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
      d=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
      c=$(sed -n 's/.* cov: \([0-9]*\) .*/\1/p' "$log" | tail -1)
      f=$(sed -n 's/.* ft: \([0-9]*\) .*/\1/p' "$log" | tail -1)
      runs=$((runs + ${r:-0}))
      secs=$((secs + ${d:-0}))
      [ "${c:-0}" -le "$cov" ] || cov=$c
      [ "${f:-0}" -le "$ft" ] || ft=$f
      if [ "${rcs[$i]}" -ne 0 ]; then
        result="FAILED (status ${rcs[$i]}, see $log)"
        failed=1
      fi
    done
    local rate=$((runs / (secs > 0 ? secs : 1)))
    printf '%-13s %12s %8s %9s %7s %8s  %s\n' "$t" "$runs" "$secs" "$rate" "$cov" "$ft" "$result"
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
    run_all "$(jobs_for 4)" ci 1 -max_total_time="$secs" || { echo "FAILED: fuzz targets"; exit 1; }
    ;;
  --campaign)
    runs=${2:-10000000}
    shares=${FUZZ_SHARES:-2}
    share_runs=$(( (runs + shares - 1) / shares ))
    build_targets
    echo "== fuzz campaign, $runs executions per target in $shares shares, $(jobs_for 6) at a time"
    run_all "$(jobs_for 6)" campaign "$shares" @RUNS | tee "$build/campaign-summary.txt"
    exit "${PIPESTATUS[0]}"
    ;;
  *)
    sed -n '2,/^set -e/p' "$0" | sed -n 's/^# \{0,1\}//p'
    exit 2
    ;;
esac
