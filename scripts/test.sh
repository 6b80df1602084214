#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the 32-bit ARM cross build, its unit tests under qemu-arm;
#   2. the native build with AddressSanitizer and UndefinedBehaviorSanitizer,
#      its unit tests, and the system tests against both binaries
#      (the native one, and the ARM one under qemu-arm); the fuzz targets;
#   3. the benchmarks are built (not run) in a native release build;
#   4. what goes onto a gateway: cmake --install into a DESTDIR, the man
#      pages, the unit's rating, the init script, the .deb packages for
#      amd64 (installed, upgraded and removed in a throw-away root), armel
#      and armhf (lintian: no error), the static ARM service under qemu-arm
#      without -L, and the packaged unit under a real systemd in a
#      container (scripts/systemd_test.sh);
#   5. every build type, natively and for ARM, with the tests on: the ones
#      not built above are built (not run).
# The unit and system tests run where the machine's /etc/hosts,
# resolv.conf and nsswitch.conf are hidden (a private mount namespace), as
# on a minimal root without them: every test brings its own.  The script
# fails when any process that it started outlives it.
# Every build is a preset of CMakePresets.json (cmake --preset NAME), with
# the project's warnings as errors (-DVOK_WERROR=ON).
#
#   scripts/test.sh [-j N]   N parallel jobs for the builds and the tests
#                            (default: the number of cores)
#
# The stages that only build (armhf, the static ARM build, the benchmarks,
# the other build types) run beside the tests, at a lower priority (nice),
# so that they take the time the tests leave idle; their output goes to
# build/logs/builds.log, shown when one fails.
#
# Needs root (or sudo) for the packages and for the namespaces of the tests.
set -eEuo pipefail
trap 'echo "FAILED: $0 line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."

# Once: the packages, then the script again as a child subreaper (prctl
# PR_SET_CHILD_SUBREAPER, kept across exec), so that every process it
# starts that is orphaned on the way becomes its child and is found below.
# The signals the tests rely on are set to their defaults and unblocked
# there: a shell cannot undo an ignored signal that it inherited (nohup's
# SIGHUP; SIGINT and SIGQUIT of a background job; python's own SIGPIPE).
if [ "${VOK_TEST_REAPER:-}" != "$$" ]; then
  bash scripts/deps.sh
  export VOK_TEST_REAPER=$$
  exec /usr/bin/python3 -c '
import ctypes, os, signal, sys
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:
    sys.exit("cannot become a child subreaper: " + os.strerror(ctypes.get_errno()))
for sig in ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGPIPE", "SIGXFSZ", "SIGUSR1",
            "SIGUSR2", "SIGALRM", "SIGCHLD", "SIGTSTP", "SIGTTIN", "SIGTTOU"):
    signal.signal(getattr(signal, sig), signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_SETMASK, [])
os.execv("/bin/bash", ["bash"] + sys.argv[1:])' "$0" "$@"
fi

jobs=""
while [ $# -gt 0 ]; do
  case "$1" in
    -j) jobs=${2:-}; shift $(($# < 2 ? 1 : 2)) ;;
    -j*) jobs=${1#-j}; shift ;;
    *) sed -n '2,/^set -e/p' "$0" | sed -n 's/^# \{0,1\}//p'; exit 2 ;;
  esac
done
if [ -n "$jobs" ]; then
  [[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "-j takes a positive count, not \"$jobs\""; exit 2; }
  # The fuzz targets run at most 4 at a time (scripts/fuzz.sh), and no more
  # than the jobs allowed.
  export FUZZ_JOBS=$((jobs < 4 ? jobs : 4))
else
  jobs=$(nproc)
fi

# Processes whose parent is this script, other than the ones it waits for
# now: orphans of its commands (a stand-in left running, a daemon that was
# not stopped).  Only builtins, so that the search starts no process itself.
leftovers() {
  local d stat rest pid ppid state
  for d in /proc/[0-9]*; do
    read -r stat <"$d/stat" 2>/dev/null || continue
    pid=${stat%% *}
    rest=${stat##*) }
    state=${rest%% *}
    rest=${rest#* }
    ppid=${rest%% *}
    [ "$ppid" = "$$" ] && [ "$state" != Z ] && [ "$pid" != "$BASHPID" ] && echo "$pid"
  done
  return 0
}

check_leftovers() {
  local rc=$? pids pid
  # The build lane, if this script ends before it.
  if [ -n "${lane:-}" ] && kill -0 "$lane" 2>/dev/null; then
    kill -TERM -- "-$lane" 2>/dev/null || true
    wait "$lane" 2>/dev/null || true
  fi
  pids=$(leftovers)
  [ -n "$pids" ] || exit "$rc"
  echo "FAILED: processes started by the tests outlived them:"
  for pid in $pids; do
    echo "  $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    kill -KILL "$pid" 2>/dev/null || true
  done
  exit 1
}
trap check_leftovers EXIT

# build PRESET [BUILD_DIR -D...]: configures the preset, with warnings as
# errors, in its own tree or in BUILD_DIR with the -D settings; builds it.
build() {
  local preset=$1
  shift
  if [ $# -gt 0 ]; then
    local dir=$1
    shift
    cmake --preset "$preset" -B "$dir" -DVOK_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" || { echo "FAILED: build of $dir"; exit 1; }
  else
    cmake --preset "$preset" -DVOK_WERROR=ON >/dev/null
    cmake --build --preset "$preset" -j "$jobs" || { echo "FAILED: build of preset $preset"; exit 1; }
  fi
}

# ctest_run PRESET LABEL: the preset's tests, in a private mount namespace
# where the machine's name-service files are hidden (scripts/ns.sh).
ctest_run() {
  unshare --mount --propagation private bash -euo pipefail -c '
    . scripts/ns.sh
    own_etc hosts resolv.conf nsswitch.conf
    ctest --preset "$1" -j "$2"' ctest "$1" "$jobs" || { echo "FAILED: $2"; exit 1; }
}

echo "== ARM cross build (arm-linux-gnueabi), unit tests under qemu-arm"
build arm

# ---- the build lane: builds that no test of this run needs before the
# package stage, beside the tests, at a lower priority.  Each leaves a
# mark in build/logs when it is built; the lane's status says whether all
# were.
mkdir -p build/logs
rm -f build/logs/built.*
build_lane() {
  build armhf && : >build/logs/built.armhf
  build arm-static && : >build/logs/built.arm-static
  build bench
  # ARM RelWithDebInfo, MinSizeRel (arm-static), native Debug (asan) and
  # Release (release) are built by the other stages.
  local type
  for type in RelWithDebInfo MinSizeRel; do
    build dev "build/types/native-$type" -DCMAKE_BUILD_TYPE=$type
  done
  for type in Debug Release; do
    build arm "build/types/arm-$type" -DCMAKE_BUILD_TYPE=$type
  done
}
# A process group of its own (job control), so that it can be ended whole.
set -m
nice -n 10 bash -c "$(declare -f build build_lane); jobs=$jobs; set -eEuo pipefail; build_lane" \
  >build/logs/builds.log 2>&1 &
lane=$!
set +m
# Waits for a mark of the lane (or for the lane's end, with "all").
lane_wait() {
  while [ "$1" = all ] || [ ! -e "build/logs/built.$1" ]; do
    if ! kill -0 "$lane" 2>/dev/null; then
      local rc=0
      wait "$lane" || rc=$?
      lane=
      if [ "$1" = all ] && [ "$rc" = 0 ]; then return 0; fi
      [ -e "build/logs/built.$1" ] && return 0
      tail -n 40 build/logs/builds.log
      echo "FAILED: the build lane (status $rc; the whole output is in build/logs/builds.log)"
      exit 1
    fi
    sleep 1
  done
}

ctest_run arm "ARM unit tests"

echo "== native build with ASan and UBSan, unit and system tests"
build asan  # its system tests drive build/arm/vok_module too
ctest_run asan "native unit and system tests"
# Every fuzz target for 15 s (clang, ASan + UBSan).
FUZZ_CMAKE_ARGS=-DVOK_WERROR=ON bash scripts/fuzz.sh --ci 15

echo "== install and packages (native Release: amd64; the ARM build: armel; armhf)"
build release
bash scripts/package_test.sh install build/native-release
bash scripts/package_test.sh deb build/native-release amd64
bash scripts/package_test.sh deb build/arm armel
# The package only: armhf shares the armel build's compiler version and code.
lane_wait armhf
bash scripts/package_test.sh deb build/armhf armhf

echo "== static ARM service (MinSizeRel, tests built), under qemu-arm without -L"
lane_wait arm-static
bash scripts/package_test.sh static build/arm-static build/arm

echo "== the packaged unit under a real systemd, in a container (scripts/systemd_test.sh)"
bash scripts/systemd_test.sh build/native-release

echo "== the benchmarks (run them from build/bench/bench) and the other build types, built with the tests"
lane_wait all

echo "all tests passed"
