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
  # The loader and the socket readers face outside input: they get a minute.
  fuzz_seconds() {
    case $1 in
      config_loader | ipc_frame | ipc_messages) echo "${TALLOWICK_FUZZ_LONG_SECONDS:-60}" ;;
      *) echo "${TALLOWICK_FUZZ_SECONDS:-20}" ;;
    esac
  }
  run_fuzzer() {
    local f=$1 name=${1##*/fuzz_}
    local corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    local args=("$corpus")
    [[ -d fuzz/corpus/$name ]] && args+=("fuzz/corpus/$name")
    "$f" -max_total_time="$(fuzz_seconds "$name")" -max_len=65536 -timeout=10 \
      -artifact_prefix="build/fuzz/$name-" "${args[@]}" >"build/fuzz/$name.log" 2>&1
    echo $? >"build/fuzz/$name.rc"
  }
  rm -f build/fuzz/*.rc
  for f in build/fuzz/fuzz/fuzz_*; do
    while (($(jobs -rp | wc -l) >= jobs)); do sleep 1; done
    run_fuzzer "$f" &
  done
  wait
  failed=0
  for f in build/fuzz/fuzz/fuzz_*; do
    name=${f##*/fuzz_}
    rc=$(cat "build/fuzz/$name.rc" 2>/dev/null || echo 1)
    echo "fuzz $name: $(tail -n 1 "build/fuzz/$name.log") (exit $rc)"
    if [[ $rc != 0 ]]; then
      tail -n 60 "build/fuzz/$name.log"
      failed=1
    fi
  done
  exit $failed
fi
