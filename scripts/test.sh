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

# Fuzz targets run briefly on every change, built with clang's libFuzzer.
if compgen -G "fuzz/*.cpp" >/dev/null; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DTALLOWICK_SANITIZE=ON -DTALLOWICK_FUZZ=ON -DTALLOWICK_TESTS=OFF \
        -DTALLOWICK_BENCH=OFF -DTALLOWICK_UI=OFF
  targets=()
  for src in fuzz/*.cpp; do targets+=("fuzz_$(basename "$src" .cpp)"); done
  cmake --build build/fuzz -j "$jobs" --target "${targets[@]}"
  for f in build/fuzz/fuzz/fuzz_*; do
    name=$(basename "$f")
    corpus=fuzz/corpus/${name#fuzz_}
    mkdir -p "build/fuzz/corpus/$name"
    args=("build/fuzz/corpus/$name")
    [[ -d $corpus ]] && args+=("$corpus")
    "$f" -max_total_time=${TALLOWICK_FUZZ_SECONDS:-20} -max_len=65536 "${args[@]}"
  done
fi
