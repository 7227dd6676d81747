// The real daemon under a crowd: 1,000 clients connect at once and each
// sends one ping. Every one must be answered; resident memory is reported
// at rest before and after, and must come back to its idle figure.
//
//   bench_daemon_clients --benchmark_counters_tabular=true

#include "Counts.hpp"

#include "Support/DaemonHarness.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

using tallowick::test::DaemonHarness;

void ThousandClients(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    DaemonHarness daemon;
    daemon.start();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const long idle = daemon.residentKiB();
    long peakAfter = 0;
    int answered = 0;
    for (auto _ : state) {
        answered = daemon.pingBurst(1000, std::chrono::seconds(120));
        if (answered != 1000)
            state.SkipWithError("not every client was answered");
    }
    // The daemon gives memory back 2 s after the last connection ended.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    peakAfter = daemon.residentKiB();
    state.counters["answered"] = answered;
    state.counters["idle_RSS_MB"] = static_cast<double>(idle) / 1024.0;
    state.counters["after_RSS_MB"] = static_cast<double>(peakAfter) / 1024.0;
    daemon.stop();
}
BENCHMARK(ThousandClients)->Iterations(bench::times(5))->Unit(benchmark::kMillisecond);

}  // namespace
