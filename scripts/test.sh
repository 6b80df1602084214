#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the 32-bit ARM cross build, its unit tests under qemu-arm;
#   2. the native build with AddressSanitizer and UndefinedBehaviorSanitizer,
#      its unit tests, and the system tests against both binaries
#      (the native one, and the ARM one under qemu-arm);
#   3. the benchmarks are built (not run) in a native release build;
#   4. what goes onto a gateway: cmake --install into a DESTDIR, the man
#      pages, the .deb packages for amd64 (installed in a throw-away root),
#      armel and armhf, and the static ARM service under qemu-arm without -L;
#   5. every build type, natively and for ARM, with the tests on: the ones
#      not built above are built (not run).
# Needs root (or sudo) for the packages and for the namespaces of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)

bash scripts/deps.sh

ctest_run() {  # dir, label
  (cd "$1" && ctest -j "$jobs" --output-on-failure --timeout 600) || { echo "FAILED: $2"; exit 1; }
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
