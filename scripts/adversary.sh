#!/usr/bin/env bash
# The long run of the adversary against the daemon: a release build, then
# every seed for minutes, each against a daemon of its own, with the checks
# of every build's short run (tests/tallowickd/AdversaryEndToEndTest.cpp)
# and the targets of a release build: root's slowest ping under 250 ms, a
# user in a session who behaves answered within 2 s, the daemon's resident
# memory at most 300 MB above rest. Needs root (the daemon runs in
# namespaces of its own, its clients as other users).
#
#   scripts/adversary.sh [--minutes M] [--seeds N] [--first SEED] [--build DIR]
#
# Runs seeds FIRST .. FIRST+N-1 (FIRST: the time now unless given), M
# minutes each (default: 5 seeds of 2 minutes). Each seed that fails is
# added to tests/fixtures/adversary-seeds.txt, shortened to 30 s, so that
# every build runs it from then on; its full length is noted beside it.
# Figures (root's pings, the behaving user's, the most heap charged to
# nobody, resident memory above rest) are printed for each seed.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=2
seeds=5
first=$(date +%s)
build=build/adversary
while (($#)); do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --seeds) seeds=$2; shift 2 ;;
    --first) first=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--minutes M] [--seeds N] [--first SEED] [--build DIR]" >&2; exit 2 ;;
  esac
done

if ((EUID != 0)); then
  echo "adversary: needs root (the daemon runs in namespaces of its own)" >&2
  exit 2
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALLOWICK_UI=OFF -DTALLOWICK_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))" \
      --target tallowickd tallowick-cli tallowick-test-peer test_tallowickd

failed=$(mktemp)
trap 'rm -f "$failed"' EXIT
seconds=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 }')
echo "adversary: seeds $first to $((first + seeds - 1)), $seconds s each"
# The daemon as its unit starts it, with room for many descriptors.
ulimit -n 65536 || true
status=0
TALLOWICK_ADVERSARY_SEEDS="$first:$seeds" TALLOWICK_ADVERSARY_SECONDS="$seconds" \
TALLOWICK_ADVERSARY_TARGETS=1 TALLOWICK_ADVERSARY_FAILED="$failed" \
  "$build/tests/test_tallowickd" --gtest_filter='AdversaryEndToEnd.LongRun' || status=$?

if [[ -s $failed ]]; then
  while read -r seed length; do
    echo "$seed 30 # failed its long run of $length s ($(date -u +%F))" >> tests/fixtures/adversary-seeds.txt
    echo "adversary: seed $seed failed; saved in tests/fixtures/adversary-seeds.txt"
  done < "$failed"
fi
exit "$status"
