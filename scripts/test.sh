#!/usr/bin/env bash
# Installs what is missing, builds every program and test under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs all tests, with
# the fuzz targets' check beside them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)
build=${TALLOWICK_BUILD_DIR:-build/ci}
# Seconds since the epoch at the start, for the times the summary gives.
run_start=$(date +%s)
since_start() { echo $(($(date +%s) - run_start)); }

# Line tables are enough for sanitizer reports and build a third faster.
# -Og compiles no slower than -O0, gives objects half the size (faster
# links) and code that runs faster under the sanitizers, and still keeps
# every line apart. The test programs compile their files in batches
# (TALLOWICK_UNITY_TESTS). The benchmarks are not built here: they are timed
# in a build without sanitizers, and every development build compiles them.
# lld links the large sanitized programs in a third of the time of ld.bfd.
# Programs linked at a fixed address start without applying a million
# relocations first: a quarter less processor time for every test process
# and every program the tests start. The in-process unit-test programs run
# whole, not one process per case.
link_flags=-no-pie
if command -v ld.lld >/dev/null 2>&1; then
  link_flags="-fuse-ld=lld $link_flags"
fi
configure() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALLOWICK_SANITIZE=ON \
        -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DCMAKE_C_FLAGS_DEBUG="-Og -g1" -DTALLOWICK_BENCH=OFF \
        -DTALLOWICK_WHOLE_UNIT_PROGRAMS=ON -DTALLOWICK_UNITY_TESTS=ON -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
}
configure
cmake --build "$build" -j "$jobs"
built=$(since_start)

# A build with nothing changed does nothing, configured again or not (this
# script configures at every run): whatever it did anyway, every turn of
# editing, building and testing would pay for again. Ninja's look at the
# folders whose files are found by pattern is no step of the build.
status=0
configure >/dev/null
if ! again=$(cmake --build "$build" -j "$jobs" -- -d explain 2>&1) || ! grep -qx 'ninja: no work to do.' <<<"$again"; then
  # One program reading all of it: a reader that stops early (head) ends
  # the writer with SIGPIPE once the text passes a pipe's 64 KiB, and under
  # pipefail that ends this script before its message.
  awk '!/VerifyGlobs|verify_globs/ && shown++ < 80' <<<"$again"
  echo "test: a second build with nothing changed did work; above, what ninja ran and why" >&2
  status=1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp

# Work beside the tests (the fuzz check, and the dialog views' tests on
# glibc's heap checks, below) takes only the processor time the tests leave
# idle (they wait on windows, daemons and child processes): it runs at the
# lowest priority. Once the tests are done there is nothing left to disturb,
# and on a machine that other work keeps busy the lowest priority would get
# almost no processor time: it then goes on at this script's own priority
# (only root may raise it back; elsewhere it stays low).
#
# Each job raises itself. A subshell that stays its parent starts it,
# waits until this script closes the pipe it reads, then raises every
# thread of every process below it: a priority belongs to a thread, and
# renice -p moves only the one whose id it is given. The subshell is alive
# while it looks, so the ids it reads are its own descendants, not numbers
# that a process gone meanwhile could have handed to another; one that ends
# before its turn is skipped. The subshell's exit status is the job's.
#
#   beside LOG COMMAND...   starts a job (COMMAND may be a function); sets
#                           beside_job to the id to wait for
#   tests_done              raises every job
priority=$(nice)
beside_pipes=()
close_beside_pipes() {
  local pipe
  for pipe in "${beside_pipes[@]}"; do exec {pipe}>&-; done
}
# Raises every thread of process `$1` and of every process below it. Only
# builtins while it looks, so no short-lived process of the caller's is
# among them.
raise_below() {
  local below=("$1") threads=() process task children
  while ((${#below[@]})); do
    process=${below[0]}
    below=("${below[@]:1}")
    for task in /proc/"$process"/task/*; do
      [[ -e $task ]] || continue
      threads+=("${task##*/}")
      children=()
      read -r -a children <"$task/children" 2>/dev/null || true
      below+=("${children[@]}")
    done
  done
  renice -n "$priority" -p "${threads[@]}" >/dev/null 2>&1 || true
}
run_beside() {
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    "$@"
  ) </dev/null &
  local job=$!
  while read -r _; do :; done
  raise_below "$BASHPID"
  wait "$job"
}
beside() {
  local log=$1 pipe
  shift
  # A later job and the tests get no copy of an earlier job's pipe, which
  # would keep it open after this script closes its own.
  exec {pipe}> >(close_beside_pipes; run_beside "$@" >"$log" 2>&1)
  beside_job=$!
  beside_pipes+=("$pipe")
}
tests_done() {
  close_beside_pipes
  beside_pipes=()
}

# Runs COMMAND..., then says how long it took and when it ended.
#   timed LABEL COMMAND...
# shellcheck disable=SC2317 # run through beside
timed() {
  local label=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "$label: $((SECONDS - start)) s, ended $(since_start) s into the run"
  return "$status"
}

# Fuzz targets, built with clang's libFuzzer: every committed input once,
# then a fixed-seed exploration of fixed length, so the outcome does not
# depend on luck or machine speed. scripts/fuzz.sh explores for longer.
# Their outcome is counted in the same way as the tests'.
mkdir -p "$build"
fuzz=
if compgen -G "fuzz/*.cpp" >/dev/null; then
  beside "$build/fuzz-check.log" timed "fuzz check" bash scripts/fuzz.sh --check -j "$jobs"
  fuzz=$beside_job
fi

# The sanitizers replace the allocator, so heap corruption by the system's
# own libraries (Qt Multimedia, GStreamer, the PDF and web engines), which
# their checks cannot see, goes unnoticed in the build above. The dialog
# views' tests (media items, the presenter, snapshots) run once more in a
# build without sanitizers, on glibc's allocator with its debugging checks
# and freed memory overwritten. That build makes their program and what it
# links, nothing else: about half the steps of the build above.
# shellcheck disable=SC2317 # run through beside
malloc_check() {
  local dir=$build-malloc
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" \
        -DCMAKE_C_FLAGS_DEBUG="-O0 -g0" -DTALLOWICK_BENCH=OFF -DTALLOWICK_UNITY_TESTS=ON \
        -DCMAKE_EXE_LINKER_FLAGS="$link_flags" &&
    timed "heap check's build" cmake --build "$dir" -j "$jobs" --target test_TallowickUI &&
    timed "heap check's run" env LD_PRELOAD=libc_malloc_debug.so.0 MALLOC_CHECK_=3 MALLOC_PERTURB_=165 \
      "$dir/tests/test_TallowickUI"
}
beside "$build/malloc-check.log" malloc_check
malloc=$beside_job

(close_beside_pipes; exec ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs") || status=$?
tested=$(since_start)
tests_done
malloc_status=0
wait "$malloc" || malloc_status=$?
if ((malloc_status != 0)); then
  cat "$build/malloc-check.log"
  echo "test: the dialog views' tests failed under glibc's heap checks (status $malloc_status)" >&2
  ((status != 0)) || status=$malloc_status
else
  grep "^heap check's build" "$build/malloc-check.log"
  tail -n 3 "$build/malloc-check.log"
fi
if [[ -n $fuzz ]]; then
  fuzz_status=0
  wait "$fuzz" || fuzz_status=$?
  cat "$build/fuzz-check.log"
  if ((fuzz_status != 0 && status == 0)); then
    status=$fuzz_status
  fi
fi
echo "test: main build $built s; tests from $built to $tested s; everything done at $(since_start) s"
exit "$status"
