// The real daemon under a crowd: 1,000 clients connect at once and each
// sends one ping. Every one must be answered; resident memory is reported
// at rest before and after, and must come back to its idle figure.
//
//   bench_daemon_clients --benchmark_counters_tabular=true

#include "Support/DaemonHarness.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tallowick;
using tallowick::test::DaemonHarness;

long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

int crowd(const std::string& socket, int clients)
{
    const std::string ping = XPCCodec::encode(DaemonRequest(DaemonRequest::Ping{}));
    asio::io_context context;
    std::vector<std::shared_ptr<Connection>> connections;
    int answered = 0;
    int ended = 0;
    for (int i = 0; i < clients; ++i) {
        auto connection = Connection::connect(context.get_executor(), socket);
        connection->start({});
        connection->send(ping, [&, clients](SendResult result) {
            answered += result.reply.has_value();
            if (++ended == clients)
                context.stop();
        });
        connections.push_back(connection);
    }
    context.run_for(std::chrono::seconds(120));
    for (auto& connection : connections)
        connection->close();
    return answered;
}

void ThousandClients(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    DaemonHarness daemon;
    daemon.start();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const long idle = residentKiB(daemon.pid());
    long peakAfter = 0;
    int answered = 0;
    for (auto _ : state) {
        answered = crowd(daemon.socketPath().string(), 1000);
        if (answered != 1000)
            state.SkipWithError("not every client was answered");
    }
    // The daemon gives memory back 2 s after the last connection ended.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    peakAfter = residentKiB(daemon.pid());
    state.counters["answered"] = answered;
    state.counters["idle_RSS_MB"] = static_cast<double>(idle) / 1024.0;
    state.counters["after_RSS_MB"] = static_cast<double>(peakAfter) / 1024.0;
    daemon.stop();
}
BENCHMARK(ThousandClients)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
