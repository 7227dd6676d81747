// The real daemon while local users try to take it from everybody else.
//
// OneUserHoardsConnections: uid 65534 opens 1,100 connections that send
// nothing and 20 that sent the start of a frame announcing 16 MiB and
// stalled, after 1 MiB of it or after 15 MiB (the benchmark's argument).
// Reported: root's time for a whole exchange on a new connection (connect,
// ping, pong: what `tallowick version` does), at rest and under the
// attack, as the median of 21; the daemon's resident memory at rest and
// under the attack; how many of the user's connections were turned away.
//
// ClientReadsNothing: uid 65534 sends, on one connection, 800 `status`
// requests with 2,000 workflows configured (argument 0), or 1,000,000 pings
// (argument 1), and reads nothing. Reported: the daemon's resident memory
// at rest, at its most in the 10 s after, and 40 s after; root's exchanges
// during those 10 s (median, longest, how many took over 2 s); whether the
// daemon cut the client off.
//
// SharedPlacesTaken: made-up uids (the argument: how many) each hold 64
// idle connections; then uid 1000, which holds none, pings and registers an
// agent. Reported: whether each was answered and how long it took (a
// process of the test peer started as uid 1000 each time), how many of the
// crowd's connections the daemon turned away or closed.
//
// The daemon gets the descriptor limit of its unit (65,536), or
// TALLOWICK_BENCH_NOFILE (1024 is systemd's default without the unit's
// line). An exchange that gets no answer counts as 10 s.
//
//   bench_daemon_hostile_user --benchmark_counters_tabular=true

#include "Support/DaemonHarness.hpp"
#include "Support/UnfairClients.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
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

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void ClientReadsNothing(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    raiseDescriptorLimit();
    const bool pings = state.range(0) == 1;
    DaemonHarness daemon;
    if (!pings)
        daemon.writePreferences("com.copperfen.Tallowick.plist",
                                tallowick::toPlist(tallowick::parseJSON(tallowick::test::manualWorkflowsDocument(2000)),
                                                   tallowick::PlistFormat::xml));
    daemon.start();
    // Past the first tick; one status reply read, so that what making one
    // costs is resident at rest.
    std::this_thread::sleep_for(6s);
    if (!pings)
        daemon.request(tallowick::DaemonRequest::Status{}, 0);
    const std::string socket = daemon.socketPath().string();
    const long idleRSS = daemon.residentKiB();
    const double idleExchange = medianExchangeMilliseconds(socket);

    std::string requests;
    const int count = pings ? 1000000 : 800;
    const std::string payload = pings ? R"({"ping":{}})" : R"({"status":{}})";
    for (int id = 1; id <= count; ++id)
        tallowick::appendFrame(requests, tallowick::FrameKind::request, static_cast<std::uint64_t>(id), payload);

    long peakRSS = idleRSS;
    long laterRSS = 0;
    std::vector<double> exchanges;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        tallowick::test::RequestingClients nobody(daemon.socketPath(), 65534, 1, requests);
        while (std::chrono::steady_clock::now() - start < 10s) {
            exchanges.push_back(rootExchangeMilliseconds(socket));
            peakRSS = std::max(peakRSS, daemon.residentKiB());
        }
        std::this_thread::sleep_until(start + 40s);
        laterRSS = daemon.residentKiB();
    }
    const double cap = std::chrono::duration<double, std::milli>(exchangeCap).count();
    state.counters["idle_RSS_MB"] = static_cast<double>(idleRSS) / 1024.0;
    state.counters["peak_RSS_MB"] = static_cast<double>(peakRSS) / 1024.0;
    state.counters["RSS_40s_MB"] = static_cast<double>(laterRSS) / 1024.0;
    state.counters["root_ms_idle"] = idleExchange;
    state.counters["root_ms_median"] = median(exchanges);
    state.counters["root_ms_max"] = exchanges.empty() ? 0 : *std::max_element(exchanges.begin(), exchanges.end());
    state.counters["root_over_2s"] = static_cast<double>(
        std::count_if(exchanges.begin(), exchanges.end(), [](double ms) { return ms > 2000; }));
    state.counters["root_unanswered"] = static_cast<double>(std::count(exchanges.begin(), exchanges.end(), cap));
    state.counters["root_exchanges"] = static_cast<double>(exchanges.size());
    state.counters["cut_off"] = daemon.countLog("it read none of its replies") > 0 ? 1 : 0;
    daemon.stop();
}
BENCHMARK(ClientReadsNothing)->ArgName("pings")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// The daemon's open descriptors.
long openDescriptors(pid_t pid)
{
    long count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++count;
    return count;
}

void SharedPlacesTaken(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    raiseDescriptorLimit();
    DaemonHarness daemon;
    daemon.start();
    std::this_thread::sleep_for(6s);
    const auto users = static_cast<unsigned>(state.range(0));
    std::size_t dropped = 0;
    bool pinged = false, greeted = false;
    double pingMilliseconds = 0, helloMilliseconds = 0;
    long crowdRSS = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<tallowick::test::IdleConnections>> crowd;
        for (unsigned i = 0; i < users; ++i)
            crowd.push_back(std::make_unique<tallowick::test::IdleConnections>(daemon.socketPath(), 200000 + i, 64));
        // Until the daemon has taken (or turned away) them all: its
        // descriptors stop changing.
        long before = -1;
        for (long now = openDescriptors(daemon.pid()); now != before; now = openDescriptors(daemon.pid())) {
            before = now;
            std::this_thread::sleep_for(1s);
        }
        for (auto& connections : crowd)
            dropped += connections->dropped();
        crowdRSS = daemon.residentKiB();

        auto start = std::chrono::steady_clock::now();
        try {
            pinged = daemon.request(tallowick::DaemonRequest::Ping{}, 1000).as<tallowick::DaemonResponse::Pong>();
        } catch (const std::exception&) {
            // No reply at all: the connection failed.
            pinged = false;
        }
        pingMilliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        tallowick::AgentHello hello;
        hello.session = tallowick::SessionKind::aqua;
        start = std::chrono::steady_clock::now();
        try {
            auto agent = daemon.agent(hello, 1000);
            greeted = true;
        } catch (const std::exception&) {
            greeted = false;
        }
        helloMilliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["crowd_turned_away"] = static_cast<double>(dropped);
    state.counters["RSS_MB"] = static_cast<double>(crowdRSS) / 1024.0;
    state.counters["uid1000_ping_answered"] = pinged ? 1 : 0;
    state.counters["uid1000_ping_ms"] = pingMilliseconds;
    state.counters["uid1000_hello_answered"] = greeted ? 1 : 0;
    state.counters["uid1000_hello_ms"] = helloMilliseconds;
    daemon.stop();
}
BENCHMARK(SharedPlacesTaken)->ArgName("uids")->Arg(64)->Arg(70)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
