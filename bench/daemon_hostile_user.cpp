// The real daemon while one local user (uid 65534) tries to take it from
// everybody else: 1,100 connections that send nothing and 20 that sent the
// start of a frame announcing 16 MiB and stalled, after 1 MiB of it or
// after 15 MiB (the benchmark's argument). Reported:
// root's time for a whole exchange on a new connection (connect, ping,
// pong: what `tallowick version` does), at rest and under the attack, as
// the median of 21; the daemon's resident memory at rest and under the
// attack; how many of the user's connections were turned away.
//
// The daemon gets the descriptor limit of its unit (65,536), or
// TALLOWICK_BENCH_NOFILE (1024 is systemd's default without the unit's
// line). An exchange that gets no answer counts as 10 s.
//
//   bench_daemon_hostile_user --benchmark_counters_tabular=true

#include "Support/DaemonHarness.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/Frame.hpp"

#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace std::chrono_literals;
using tallowick::test::DaemonHarness;

constexpr auto exchangeCap = 10s;

double rootExchangeMilliseconds(const std::string& socket)
{
    asio::io_context context;
    const auto start = std::chrono::steady_clock::now();
    auto connection = tallowick::Connection::connect(context.get_executor(), socket);
    connection->start({});
    bool answered = false;
    connection->send(R"({"ping":{}})", [&](tallowick::SendResult result) {
        answered = result.reply.has_value();
        context.stop();
    });
    context.run_for(exchangeCap);
    const auto took = std::chrono::steady_clock::now() - start;
    connection->close();
    context.restart();
    context.poll();
    if (!answered)
        return std::chrono::duration<double, std::milli>(exchangeCap).count();
    return std::chrono::duration<double, std::milli>(took).count();
}

double medianExchangeMilliseconds(const std::string& socket)
{
    const double cap = std::chrono::duration<double, std::milli>(exchangeCap).count();
    std::vector<double> times;
    for (int i = 0; i < 21; ++i) {
        times.push_back(rootExchangeMilliseconds(socket));
        // A daemon that answers nobody would take minutes to say so.
        if (std::count(times.begin(), times.end(), cap) == 3)
            return cap;
    }
    std::nth_element(times.begin(), times.begin() + 10, times.end());
    return times[10];
}

void raiseDescriptorLimit()
{
    const char* chosen = std::getenv("TALLOWICK_BENCH_NOFILE");
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(chosen ? std::strtoul(chosen, nullptr, 10) : 65536, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void OneUserHoardsConnections(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    raiseDescriptorLimit();
    DaemonHarness daemon;
    daemon.start();
    // Past the first tick.
    std::this_thread::sleep_for(6s);
    const std::string socket = daemon.socketPath().string();
    const long idleRSS = daemon.residentKiB();
    const double idleExchange = medianExchangeMilliseconds(socket);

    long attackRSS = 0;
    double attackExchange = 0;
    int turnedAway = 0;
    for (auto _ : state) {
        auto nobody = daemon.peer(65534);
        const auto stalledBytes = static_cast<std::size_t>(state.range(0)) * 1024 * 1024;
        nobody->stall(20, static_cast<std::uint32_t>(tallowick::maxFrameLength), stalledBytes);
        nobody->hold(1100);
        // A daemon that turns nobody away gives no such line: the wait ends
        // after the cap.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end &&
               nobody->waitFor("dropped ", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               end - std::chrono::steady_clock::now())))
            ++turnedAway;
        attackRSS = daemon.residentKiB();
        attackExchange = medianExchangeMilliseconds(socket);
    }
    state.counters["idle_RSS_MB"] = static_cast<double>(idleRSS) / 1024.0;
    state.counters["attack_RSS_MB"] = static_cast<double>(attackRSS) / 1024.0;
    state.counters["root_ms_idle"] = idleExchange;
    state.counters["root_ms_attack"] = attackExchange;
    state.counters["turned_away"] = turnedAway;
    daemon.stop();
}
BENCHMARK(OneUserHoardsConnections)->ArgName("stalled_MiB")->Arg(1)->Arg(15)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
