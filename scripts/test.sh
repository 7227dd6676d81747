#!/usr/bin/env bash
# Installs what is missing, builds every program and test under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)
build=${TALLOWICK_BUILD_DIR:-build/ci}

# Line tables are enough for sanitizer reports and build a third faster.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLOWICK_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1" -DTALLOWICK_BENCH=ON
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# Fuzz targets, built with clang's libFuzzer: every committed input once,
# then a fixed-seed exploration of fixed length, so the outcome does not
# depend on luck or machine speed. scripts/fuzz.sh explores for longer.
if compgen -G "fuzz/*.cpp" >/dev/null; then
  bash scripts/fuzz.sh --check -j "$jobs"
fi
