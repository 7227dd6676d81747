#!/usr/bin/env bash
# Runs every benchmark of a build once, on its smallest case, so that none
# stops building or running unnoticed. No figure is looked at: the figures
# are taken in a build for them (see each bench/NAME.md).
#
# Usage: scripts/bench-check.sh BUILD
#   BUILD is a build folder configured with TALLOWICK_BENCH=ON (the
#   default), its benchmarks built. Each bench/NAME.cpp must have built
#   BUILD/bench/bench_NAME and have its smallest case below. The benchmarks
#   that run the daemon need root and unshare, as the tests that do; without
#   root they are left out. Prints each one's time; fails when one fails or
#   reports an error.
set -euo pipefail
build=$(cd "${1:?usage: scripts/bench-check.sh BUILD}" && pwd)
cd "$(dirname "$0")/.."

# Each benchmark's smallest case: Google Benchmark's options (its names end
# in what the benchmark fixes, as in "/iterations:1"), or the case name of
# those with a main of their own (agent_core_*). The fixed counts
# of some become one and the sizes of the largest a hundredth
# (bench/Counts.hpp), the idle daemon is watched for a second and the media
# file is a megabyte.
declare -A cases=(
  [agent_core_bus_stalls]="start"
  [agent_core_slow_desktop]="hello"
  [agent_long_messages]="--benchmark_filter=^BM_AgentMemoryAtRest(/|$)"
  [agent_show]="--benchmark_filter=^BM_AgentMemoryBeforeAnyDialog(/|$)"
  [app_start]="--benchmark_filter=^BM_ColdStartsSideBySide(/|$)"
  [config_load]="--benchmark_filter=^bareParse(/|$)"
  [daemon_clients]="--benchmark_filter=^ThousandClients(/|$)"
  [daemon_hostile_user]="--benchmark_filter=^HangUp/closes(/|$)"
  [daemon_idle]="--benchmark_filter=^IdleWithSettingsOnly(/|$)"
  [daemon_media_check]="--benchmark_filter=^CheckLargeCachedFileOnReload(/|$)"
  [daemon_reload]="--benchmark_filter=^ReloadLargeConfiguration/200(/|$)"
  [daemon_show]="--benchmark_filter=^BM_Version(/|$)"
  [daemon_status]="--benchmark_filter=^StatusJSONOfAThousandWorkflows(/|$)"
  [daemon_status_histories]="--benchmark_filter=^StatusOfThreeThousandFullHistories(/|$)"
  [engine_ledger_give]="--benchmark_filter=^GiveWhileAsksWait/4$"
  [engine_tick]="--benchmark_filter=^TickOverAThousandWorkflows(/|$)"
  [file_log]="--benchmark_filter=^BM_FileLogSink(/|$)"
  [ipc_roundtrip]="--benchmark_filter=^BareEcho(/|$)"
  [media_cache]="--benchmark_filter=^BM_FetchCacheHit/1048576(/|$)"
  [ui_present]="--benchmark_filter=^presentToFirstFrame(/|$)"
  [ui_snapshot]="--benchmark_filter=^snapshotOfATypicalDialog(/|$)"
  [workflow_state]="--benchmark_filter=^encodeState(/|$)"
)
export TALLOWICK_BENCH_ONCE=1 TALLOWICK_BENCH_IDLE_SECONDS=1 TALLOWICK_BENCH_MEDIA_MB=1
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# In a sanitized build, the leak check at exit is the tests' to make: their
# main ends the toolkits' threads before it, which a benchmark's does not.
# The X keyboard library reads past its strings' ends, which the strict
# string checks would stop in every program a benchmark starts on a display,
# as they would the tests' programs there.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:strict_string_checks=0

status=0
for source in bench/*.cpp; do
  name=$(basename "$source" .cpp)
  program=$build/bench/bench_$name
  if [[ ! -v "cases[$name]" ]]; then
    echo "bench-check: $name has no smallest case in $0" >&2
    status=1
    continue
  fi
  if [[ ! -x $program ]]; then
    echo "bench-check: $program was not built" >&2
    status=1
    continue
  fi
  if ((EUID != 0)) && [[ $name =~ ^(agent|app|daemon)_ ]]; then
    echo "$name: left out (needs root)"
    continue
  fi
  read -ra arguments <<<"${cases[$name]}"
  [[ ${arguments[0]} == --* ]] && arguments+=(--benchmark_min_time=0)
  command=("$program" "${arguments[@]}")
  # The dialog's own benchmark draws on an X display.
  [[ $name == ui_present ]] && command=(xvfb-run -a "${command[@]}")
  start=$SECONDS
  # A benchmark that skips itself with an error still ends with 0, and so
  # does a filter that matches none.
  if ! output=$("${command[@]}" </dev/null 2>&1) ||
    grep -qE "ERROR OCCURRED|Failed to match any benchmarks" <<<"$output"; then
    printf '%s\n' "$output"
    echo "bench-check: $name failed" >&2
    status=1
    continue
  fi
  echo "$name: ran in $((SECONDS - start)) s"
done
exit "$status"
