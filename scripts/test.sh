#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the 32-bit ARM cross build, its unit tests under qemu-arm;
#   2. the native build with AddressSanitizer and UndefinedBehaviorSanitizer,
#      its unit tests, and the system tests against both binaries
#      (the native one, and the ARM one under qemu-arm);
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
# Needs root (or sudo) for the packages and for the namespaces of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)

# Once: the packages, then the script again as a child subreaper (prctl
# PR_SET_CHILD_SUBREAPER, kept across exec), so that every process it
# starts that is orphaned on the way becomes its child and is found below.
if [ "${VOK_TEST_REAPER:-}" != "$$" ]; then
  bash scripts/deps.sh
  export VOK_TEST_REAPER=$$
  exec /usr/bin/python3 -c '
import ctypes, os, sys
if ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0) != 0:
    sys.exit("cannot become a child subreaper: " + os.strerror(ctypes.get_errno()))
os.execv("/bin/bash", ["bash"] + sys.argv[1:])' "$0" "$@"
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

# ctest in a private mount namespace where the machine's name-service
# files are hidden (scripts/ns.sh).
ctest_run() {  # dir, label
  unshare --mount --propagation private bash -euo pipefail -c '
    . scripts/ns.sh
    own_etc hosts resolv.conf nsswitch.conf
    cd "$1" && ctest -j "$2" --output-on-failure --timeout 600' ctest "$1" "$jobs" ||
    { echo "FAILED: $2"; exit 1; }
}

echo "== ARM cross build (arm-linux-gnueabi), unit tests under qemu-arm"
arm_toolchain="$top/cmake/arm-linux-gnueabi.cmake"
cmake -S . -B build/arm -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
      -DCMAKE_TOOLCHAIN_FILE="$arm_toolchain" >/dev/null
ninja -C build/arm
ctest_run build/arm "ARM unit tests"

echo "== native build with ASan and UBSan, unit and system tests"
cmake -S . -B build/native-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOK_SANITIZE=ON \
      -DVOK_ARM_BIN="$top/build/arm/vok_module" >/dev/null
ninja -C build/native-asan
ctest_run build/native-asan "native unit and system tests"
bash scripts/fuzz.sh --ci 15  # every fuzz target for 15 s (clang, ASan + UBSan)

echo "== benchmarks (built only; run them from build/bench)"
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOK_TESTS=OFF -DVOK_BENCH=ON >/dev/null
ninja -C build/bench

echo "== install and packages (native Release: amd64; the ARM build: armel; armhf)"
cmake -S . -B build/native-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
ninja -C build/native-release
bash scripts/package_test.sh install build/native-release
bash scripts/package_test.sh deb build/native-release amd64
bash scripts/package_test.sh deb build/arm armel
# The package only: armhf shares the armel build's compiler version and code.
cmake -S . -B build/armhf -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DVOK_TESTS=OFF -DCMAKE_TOOLCHAIN_FILE="$arm_toolchain" \
      -DVOK_CROSS_PREFIX=arm-linux-gnueabihf- >/dev/null
ninja -C build/armhf
bash scripts/package_test.sh deb build/armhf armhf

echo "== static ARM service (MinSizeRel, tests built), under qemu-arm without -L"
cmake -S . -B build/arm-static -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DVOK_STATIC=ON \
      -DCMAKE_TOOLCHAIN_FILE="$arm_toolchain" >/dev/null
ninja -C build/arm-static
bash scripts/package_test.sh static build/arm-static build/arm

echo "== the packaged unit under a real systemd, in a container (scripts/systemd_test.sh)"
bash scripts/systemd_test.sh build/native-release

# Built above: ARM RelWithDebInfo and MinSizeRel, native Debug (with the
# sanitizers) and Release.  The rest are built here, tests included, not run.
echo "== the other build types, built with the tests"
for type in RelWithDebInfo MinSizeRel; do
  cmake -S . -B "build/types/native-$type" -G Ninja -DCMAKE_BUILD_TYPE=$type >/dev/null
  ninja -C "build/types/native-$type" || { echo "FAILED: native $type build"; exit 1; }
done
for type in Debug Release; do
  cmake -S . -B "build/types/arm-$type" -G Ninja -DCMAKE_BUILD_TYPE=$type \
        -DCMAKE_TOOLCHAIN_FILE="$arm_toolchain" >/dev/null
  ninja -C "build/types/arm-$type" || { echo "FAILED: ARM $type build"; exit 1; }
done

echo "all tests passed"
