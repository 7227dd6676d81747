// `tallowick show --no-wait` to a warm daemon, as a whole process, side by
// side with `tallowick version`: the show path should add at most 2 ms.
//
// The daemon runs in the tests' harness (a private mount namespace with a
// console user, development mode); both commands run as that user through
// the same setpriv wrapper, so the difference is the show request's own
// round trip. Needs root; build the daemon and the tool first:
//
//     cmake --build build/release --target tallowickd tallowick-cli tallowick-test-peer bench_daemon_show
//     build/release/bench/bench_daemon_show --benchmark_repetitions=5

#include "Support/DaemonHarness.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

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
    for (auto _ : state) {
        const tallowick::test::ChildResult result = daemon.daemon.cli(arguments, 1001);
        if (result.status != 0)
            state.SkipWithError(("exit status " + std::to_string(result.status) + ": " + result.err).c_str());
    }
}

void BM_Version(benchmark::State& state)
{
    run(state, {"version"});
}

void BM_ShowNoWait(benchmark::State& state)
{
    run(state, {"show", "--title", "Hello", "--no-wait"});
}

BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ShowNoWait)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
