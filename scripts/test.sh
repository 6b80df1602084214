#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the 32-bit ARM cross build, its unit tests under qemu-arm;
#   2. the native build with AddressSanitizer and UndefinedBehaviorSanitizer,
#      its unit tests, and the system tests against both binaries
#      (the native one, and the ARM one under qemu-arm);
#   3. the benchmarks are built (not run) in a native release build.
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
cmake -S . -B build/arm -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$top/cmake/arm-linux-gnueabi.cmake" >/dev/null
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

echo "all tests passed"
