#!/usr/bin/env bash
# Installs what is missing, builds every program and test under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs all tests, with
# the package check beside the build and the main job, the fuzz targets' and
# heap checks beside the tests.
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
# every line apart. The test programs and the shared libraries compile their
# files in batches (TALLOWICK_UNITY_TESTS, TALLOWICK_UNITY_LIBRARIES): the
# libraries' batches take two fifths of the processor time of their files
# compiled alone. The benchmarks are built here too, each run once beside
# the tests so that none rots; they are timed in a build without
# sanitizers.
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
        -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DCMAKE_C_FLAGS_DEBUG="-Og -g1" -DTALLOWICK_BENCH=ON \
        -DTALLOWICK_WHOLE_UNIT_PROGRAMS=ON -DTALLOWICK_UNITY_TESTS=ON -DTALLOWICK_UNITY_LIBRARIES=ON \
        -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
}
# Work beside the main build and beside the tests runs at this script's own
# priority, in a fair share with them. At the lowest priority it got the
# processor only where the tests left it idle, and on a machine that other
# work keeps busy almost never, so that all of it was left when the tests
# ended (twenty minutes on two busy cores). What goes beside what follows
# from where the processor waits: the main build keeps every core busy, so
# beside it goes work that mostly waits on the disk and the network (the
# package check's apt and dpkg); the tests wait on windows, daemons and child
# processes about half of the time, so beside them go the heap check's and
# the fuzz check's builds and runs, two chains that may each use every core:
# in a fair share while both run, and whichever is left alone once the
# other and the tests are done has the whole machine (with half the cores
# each, the fuzz check ran on one of two cores for its last five minutes).
#
#   beside LOG COMMAND...   starts COMMAND (maybe a function) in the
#                           background, its output to LOG; sets beside_job
#                           to the id to wait for
beside() {
  local log=$1
  shift
  "$@" </dev/null >"$log" 2>&1 &
  beside_job=$!
}

# Runs COMMAND..., then says how long it took, the processor time it and
# the processes it waited for used, and when it ended: on a machine of few
# cores the run's length is mostly the sum of the processor times.
#   timed LABEL COMMAND...
# shellcheck disable=SC2317 # run through beside
timed() {
  local label=$1 start=$SECONDS status=0 cpu_file cpu
  shift
  cpu_file=$(mktemp)
  # The time keyword counts the processes its shell waited for meanwhile:
  # in a subshell of its own, the command's alone, not the work beside it
  # that this shell reaps in the meantime. It reports on the subshell's
  # error output, the file; the command's own goes where this function's
  # goes.
  ( TIMEFORMAT='%U %S'; time "$@" 2>&4 4>&- ) 4>&2 2>"$cpu_file" || status=$?
  cpu=$(awk '{ printf "%.0f", $1 + $2 }' "$cpu_file")
  rm -f "$cpu_file"
  echo "$label: $((SECONDS - start)) s, $cpu s of processor time, ended $(since_start) s into the run"
  return "$status"
}

# The packages built, checked by lintian, and installed, upgraded, removed
# and purged on a throwaway Debian root: a build of the programs and apt's
# and dpkg's work, which waits on the disk and the network. The packages
# are built as the README's command builds them, less what only a release
# needs: -Og for -O2 (still optimised, so the hardening's checked functions
# stay in) and no debugging symbols or -dbgsym packages. What this checks
# is the packaging; at -O2 with symbols the build took as long as the main
# build's, on two cores.
mkdir -p "$build"
package=
if [[ -f scripts/package-check.sh ]]; then
  beside "$build/package-check.log" timed "package check" \
    env DEB_BUILD_OPTIONS="noautodbgsym parallel=$jobs" DEB_CFLAGS_STRIP="-g -O2" DEB_CXXFLAGS_STRIP="-g -O2" \
    DEB_CFLAGS_APPEND=-Og DEB_CXXFLAGS_APPEND=-Og bash scripts/package-check.sh --desktop
  package=$beside_job
fi

configure
# A failed build ends the run once the work beside it has ended: the
# package check leaves no half-made root behind.
timed "main build" cmake --build "$build" -j "$jobs" || { wait; exit 1; }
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

# The test programs compile their files sixteen to a unit, where a file that
# misses an include still compiles after another that had it; a developer's
# build, which compiles each file alone, would break. The files changed
# lately (scripts/compile-alone.py says which) are compiled alone, syntax
# only, with their program's flags.
#
# Fuzz targets, built with clang's libFuzzer: every committed input once,
# then a fixed-seed exploration of fixed length, so the outcome does not
# depend on luck or machine speed. scripts/fuzz.sh explores for longer.
# Their outcome is counted in the same way as the tests'.
# shellcheck disable=SC2317 # run through beside
compile_and_fuzz_checks() {
  local checks_status=0
  timed "files compiled alone" python3 scripts/compile-alone.py "$build" -j "$jobs" || checks_status=1
  if compgen -G "fuzz/*.cpp" >/dev/null; then
    timed "fuzz check" bash scripts/fuzz.sh --check -j "$jobs" || checks_status=1
  fi
  return "$checks_status"
}
beside "$build/checks.log" compile_and_fuzz_checks
checks=$beside_job

# The sanitizers replace the allocator, so heap corruption by the system's
# own libraries (Qt Multimedia, GStreamer, the PDF and web engines), which
# their checks cannot see, goes unnoticed in the build above. The dialog
# views' tests (media items, the presenter, snapshots) run once more in a
# build without sanitizers, on glibc's allocator with its debugging checks
# and freed memory overwritten. That build makes their program and what it
# links, nothing else, with the libraries in batches: 42 compiles (the build
# above has 119), some 8 minutes of processor time.
# shellcheck disable=SC2317 # run through beside
malloc_check() {
  local dir=$build-malloc
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0" \
        -DCMAKE_C_FLAGS_DEBUG="-O0 -g0" -DTALLOWICK_BENCH=OFF -DTALLOWICK_UNITY_TESTS=ON -DTALLOWICK_UNITY_LIBRARIES=ON \
        -DCMAKE_EXE_LINKER_FLAGS="$link_flags" &&
    timed "heap check's build" cmake --build "$dir" -j "$jobs" --target test_TallowickUI &&
    timed "heap check's run" env LD_PRELOAD=libc_malloc_debug.so.0 MALLOC_CHECK_=3 MALLOC_PERTURB_=165 \
      "$dir/tests/test_TallowickUI"
}
beside "$build/malloc-check.log" malloc_check
malloc=$beside_job

# The main job (scripts/main.sh), as the README gives it, on this build's
# programs (TALLOWICK_MAIN_BUILD: nothing to configure or build again): the
# examples validated, the snapshot drawn, and a real dialog shown through the
# daemon and the agent and answered from the keyboard. It gets a display of
# its own, as on a machine without one: its dialog must not come up on the
# screen of whoever runs the tests. The programs it starts on that display
# get what the tests give theirs: the X keyboard library trips the
# sanitizer's strict string checks, and the toolkit's teardown leaks are not
# theirs. It costs some 20 s of processor time (15 s with a development
# build's programs, 11 s of it install-deps.sh's look at what is installed).
# shellcheck disable=SC2317 # run through beside
main_job() {
  env -u DISPLAY -u WAYLAND_DISPLAY ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
    TALLOWICK_MAIN_BUILD="$build" bash scripts/main.sh
}
beside "$build/main-job.log" timed "main job" main_job
main_job=$beside_job

# Every benchmark once, on its smallest case, in the build above: mostly
# waiting on daemons, displays and the settling they measure.
beside "$build/bench-check.log" timed "bench check" bash scripts/bench-check.sh "$build"
benches=$beside_job

# KDE's compositor (KWin on Wayland, nested in a virtual display, with
# Xwayland), as a person of that desktop meets the dialogs: a dialog that
# appears while the person types into a native Wayland program answers
# nothing and every key arrives, and a full-screen dialog covers the screen,
# Plasma's panel included, and keeps the keyboard. The person's side runs at
# a real-time priority and types from one process, so that the machine's
# load does not make the person pause; a try whose keys paused anyway is
# typed again. With its three typing tries, 41 s of processor time (2.6
# minutes, mostly waiting for the dialogs' time-outs); each more try costs
# about 4 s and 45 s. Then the same on GNOME Shell (headless on Wayland),
# and a click on a banner's entry in its message list, which must answer
# nothing: 40 s of processor time as counted here and 3.6 minutes. On a
# machine without Plasma's panel or GNOME Shell, their packages are
# installed first (the main job does not need them, so install-deps.sh
# leaves them out). Its programs get what the tests' programs on a display
# get.
# shellcheck disable=SC2317 # run through beside
desktop_check() {
  local desktop_status=0
  env ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 bash scripts/desktop-check.sh --build "$build" || desktop_status=1
  env ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 bash scripts/desktop-check.sh --build "$build" --desktop gnome ||
    desktop_status=1
  return "$desktop_status"
}
beside "$build/desktop-check.log" timed "desktop check" desktop_check
desktop=$beside_job

timed "tests" ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" || status=$?
tested=$(since_start)

# Waits for a job started beside, shows its log (whole when it failed, else
# its last lines) and counts its failure like a test's.
#   finish JOB LOG LINES WHAT
finish() {
  local job=$1 log=$2 lines=$3 what=$4 job_status=0
  wait "$job" || job_status=$?
  if ((job_status != 0)); then
    cat "$log"
    echo "test: $what failed (status $job_status); its log: $log" >&2
    ((status != 0)) || status=$job_status
  else
    tail -n "$lines" "$log"
  fi
}
finish "$main_job" "$build/main-job.log" 12 "the main job (scripts/main.sh)"
finish "$malloc" "$build/malloc-check.log" 4 "the dialog views' tests under glibc's heap checks"
finish "$checks" "$build/checks.log" 14 "compiling files alone or the fuzz check"
finish "$benches" "$build/bench-check.log" 23 "running the benchmarks once"
finish "$desktop" "$build/desktop-check.log" 48 "the desktop check on KWin and GNOME"
if [[ -n $package ]]; then
  finish "$package" "$build/package-check.log" 20 "the package check"
fi
echo "test: main build $built s; tests from $built to $tested s; everything done at $(since_start) s"
exit "$status"
