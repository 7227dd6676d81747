// `tallowick show --no-wait` to a warm daemon, as a whole process, side by
// side with `tallowick version`: the show path should add at most 1 ms.
// Besides the wall time of each command, `daemon_cpu_ms` is the daemon's own
// processor time per request (utime + stime of /proc/<pid>/stat), which a
// busy machine disturbs far less than wall time.
//
// The daemon runs in the tests' harness (a private mount namespace with a
// console user, development mode); both commands run as that user through
// the same setpriv wrapper, so the difference is the show request's own
// round trip. Needs root; build the daemon and the tool first:
//
//     cmake --build build/release --target tallowickd tallowick-cli tallowick-test-peer bench_daemon_show
//     build/release/bench/bench_daemon_show --benchmark_repetitions=5

#include "Counts.hpp"

#include "Support/DaemonHarness.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

using tallowick::test::DaemonHarness;

namespace {

// One daemon for every benchmark, with an agent that holds the first
// presentation so later runs only queue.
struct WarmDaemon {
    DaemonHarness daemon;
    std::unique_ptr<tallowick::test::TestPeer> agent;

    WarmDaemon()
    {
        daemon.start();
        tallowick::AgentHello hello;
        hello.uid = 1001;
        hello.user = "alice";
        agent = daemon.agent(hello, 1001, {"present=hold"});
    }
};

WarmDaemon& warm()
{
    static WarmDaemon shared;
    return shared;
}

void run(benchmark::State& state, const std::vector<std::string>& arguments)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    WarmDaemon& daemon = warm();
    const double before = daemon.daemon.cpuSeconds();
    for (auto _ : state) {
        const tallowick::test::ChildResult result = daemon.daemon.cli(arguments, 1001);
        if (result.status != 0)
            state.SkipWithError(("exit status " + std::to_string(result.status) + ": " + result.err).c_str());
    }
    const double spent = daemon.daemon.cpuSeconds() - before;
    state.counters["daemon_cpu_ms"] = spent * 1000.0 / static_cast<double>(state.iterations());
}

void BM_Version(benchmark::State& state)
{
    run(state, {"version"});
}

void BM_ShowNoWait(benchmark::State& state)
{
    run(state, {"show", "--title", "Hello", "--no-wait"});
}

BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->Iterations(bench::times(50));
BENCHMARK(BM_ShowNoWait)->Unit(benchmark::kMillisecond)->Iterations(bench::times(50));

} // namespace
