#!/usr/bin/env bash
# Builds the fuzz targets in fuzz/ with clang's libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer, then runs them.
#
# Usage: scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
#   Explores each target (default: all) for SECONDS (default 600), JOBS targets
#   at once (default: the number of cores). New inputs are kept between runs in
#   build/fuzz/explore/<target>; an input that crashes, leaks or hangs is saved
#   in build/fuzz/findings/<target>/. Prints the executions of each target.
#
# Usage: scripts/fuzz.sh --check [-j JOBS] [TARGET...]
#   What CI runs: every committed input in fuzz/corpus/<target> once, then an
#   exploration from a fixed seed for a fixed number of executions, so a run
#   gives the same answer on every machine with the same toolchain.
#
# Once a finding is fixed, it becomes a file in fuzz/corpus/<target> and a test.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=explore
seconds=600
jobs=$(nproc)
while (($#)); do
  case $1 in
    --check) mode=check ;;
    -t) seconds=${2:?-t needs seconds}; shift ;;
    -j) jobs=${2:?-j needs a count}; shift ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
for name in "${targets[@]}"; do
  [[ -f fuzz/$name.cpp ]] || { echo "fuzz.sh: no target fuzz/$name.cpp" >&2; exit 2; }
done

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DTALLOWICK_SANITIZE=ON -DTALLOWICK_FUZZ=ON -DTALLOWICK_TESTS=OFF \
      -DTALLOWICK_BENCH=OFF -DTALLOWICK_UI=OFF -DTALLOWICK_UNITY_LIBRARIES=ON >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Executions of the fixed exploration: about 25 s per target on one busy
# core, so all of them take about two minutes on two cores.
check_runs() {
  case $1 in
    ipc_connection) echo 6000 ;;
    ledger) echo 30000 ;;
    config_loader) echo 15000 ;;
    ipc_messages) echo 20000 ;;
    model_dialog) echo 30000 ;;
    ui_markdown) echo 40000 ;;
    value_json) echo 50000 ;;
    media_names) echo 60000 ;;
    value_plist) echo 100000 ;;
    *) echo 200000 ;;
  esac
}

runs_dir=$build/$mode
mkdir -p "$runs_dir"

# libFuzzer keys its tables of compared values by code address, so the same
# seed explores differently under address-space randomisation: the check runs
# with it off where the system allows.
steady=()
if [[ $mode == check ]]; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    steady=(setarch "$(uname -m)" -R)
  else
    echo "fuzz.sh: cannot turn address randomisation off; the exploration may differ between runs" >&2
  fi
fi

# Runs one target; its output goes to $runs_dir/<target>.log and its exit
# status to $runs_dir/<target>.rc.
run_target() {
  local name=$1 bin=$build/fuzz/fuzz_$1 findings=$build/findings/$1 committed=fuzz/corpus/$1
  local log=$runs_dir/$name.log rc=0
  mkdir -p "$findings"
  local common=(-max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/")
  if [[ $mode == check ]]; then
    # A fresh corpus each time: what the exploration finds must not depend
    # on earlier runs.
    local scratch=$runs_dir/$name.corpus
    rm -rf "$scratch"
    mkdir -p "$scratch"
    local corpus=("$scratch")
    [[ -d $committed ]] && corpus+=("$committed")
    {
      if compgen -G "$committed/*" >/dev/null; then
        echo "== every committed input once"
        "$bin" -timeout=60 -artifact_prefix="$findings/" "$committed"/*
      fi
      echo "== fixed-seed exploration"
      "${steady[@]}" "$bin" -seed=1 -runs="$(check_runs "$name")" -reload=0 -timeout=60 "${common[@]}" "${corpus[@]}"
    } >"$log" 2>&1 || rc=$?
  else
    local corpus=("$build/explore/$name")
    mkdir -p "${corpus[0]}"
    [[ -d $committed ]] && corpus+=("$committed")
    "$bin" -max_total_time="$seconds" -timeout=10 "${common[@]}" "${corpus[@]}" >"$log" 2>&1 || rc=$?
  fi
  echo "$rc" >"$runs_dir/$name.rc"
}

rm -f "$runs_dir"/*.rc
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_target "$name" &
done
wait

failed=0
for name in "${targets[@]}"; do
  log=$runs_dir/$name.log
  rc=$(cat "$runs_dir/$name.rc" 2>/dev/null || echo 1)
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  printf 'fuzz %-14s %12s executions  (exit %s)\n' "$name" "${executions:-?}" "$rc"
  if [[ $rc != 0 ]]; then
    tail -n 60 "$log"
    echo "fuzz $name: log $log, saved inputs in $build/findings/$name/"
    failed=1
  fi
done
exit $failed
