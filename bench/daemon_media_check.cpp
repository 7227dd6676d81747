// The real daemon checking a large cached file against its configured
// SHA-256 on a reload, while root pings it without a pause (run as root; the
// daemon starts in a private mount namespace through the test harness).
//
// One dialog names a remote video with a SHA-256; the cache already holds
// the file (600 MB, or TALLOWICK_BENCH_MEDIA_MB), so each configuration load
// reads and hashes it whole and downloads nothing. Measured per reload: the
// longest round trip of root's pings from the reload until the daemon has
// read the file, the number of pings, and the time until it has (the read
// counted in /proc/<pid>/io), as file megabytes per second.
//
//   bench_daemon_media_check --benchmark_counters_tabular=true
//   TALLOWICK_BENCH_DAEMON=<other build>/sbin/tallowickd bench_daemon_media_check   (before and after)

#include "Counts.hpp"
#include "RootPinger.hpp"
#include "Support/DaemonHarness.hpp"

#include "TallowickKit/Media/MediaManager.hpp"

#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace tallowick;
using tallowick::test::DaemonHarness;

const std::string address = "https://media.example.com/big.mp4";

std::size_t fileBytes()
{
    const char* chosen = std::getenv("TALLOWICK_BENCH_MEDIA_MB");
    return static_cast<std::size_t>(chosen ? std::atol(chosen) : 600) * 1'000'000;
}

void writeLargeFile(const std::filesystem::path& path, std::size_t size)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>(i * 131 % 251);
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

std::string preferences(const std::string& digest)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>Branding</key><dict><key>AllowedMediaHosts</key><array><string>media.example.com</string></array></dict>
<key>Dialogs</key><array><dict><key>ID</key><string>d1</string><key>Title</key><string>Watch this</string>
<key>Media</key><array><dict><key>Kind</key><string>video</string><key>Source</key><dict>
<key>URL</key><string>)" +
           address + "</string><key>SHA256</key><string>" + digest + R"(</string></dict></dict></array>
</dict></array></dict></plist>)";
}

// Bytes the process has read so far (all threads, any file).
long long bytesRead(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("rchar:", 0) == 0)
            return std::stoll(line.substr(6));
    // Unreadable: as if nothing had been read yet.
    return -1;
}

// Waits until the daemon has read `bytes` more than `from`; the seconds it
// took, or a negative number after two minutes.
double waitForRead(pid_t pid, long long from, std::size_t bytes, std::chrono::steady_clock::time_point start)
{
    const auto giveUp = start + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < giveUp) {
        if (bytesRead(pid) - from >= static_cast<long long>(bytes))
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void CheckLargeCachedFileOnReload(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    const std::size_t size = fileBytes();
    DaemonHarness daemon;
    asio::io_context context;
    const auto cache = MediaManager::create(context.get_executor(), daemon.mediaDirectory());
    const std::filesystem::path cached = cache->cachePath(*URL::parse(address));
    writeLargeFile(cached, size);
    const std::optional<std::string> digest = MediaManager::sha256(cached);
    daemon.writePreferences("com.copperfen.Tallowick.plist", preferences(*digest));
    daemon.start();
    // The start-up load checks the file once; the reloads are measured.
    if (waitForRead(daemon.pid(), 0, size, std::chrono::steady_clock::now()) < 0) {
        std::string lines;
        for (const std::string& line : daemon.logLines())
            lines += line + "\n";
        state.SkipWithError(("the daemon never read the cached file:\n" + lines).c_str());
        return;
    }

    for (auto _ : state) {
        bench::RootPinger pinger(daemon);
        const long long before = bytesRead(daemon.pid());
        const auto start = std::chrono::steady_clock::now();
        const test::ChildResult reload = daemon.cli({"reload"});
        const double seconds = waitForRead(daemon.pid(), before, size, start);
        pinger.stop();
        if (reload.status != 0)
            state.SkipWithError(("reload failed: " + reload.err).c_str());
        if (seconds < 0)
            state.SkipWithError("the reload did not read the cached file");
        state.counters["longest_ping_ms"] = pinger.longestMilliseconds();
        state.counters["pings"] = pinger.pings();
        state.counters["check_s"] = seconds;
        state.counters["file_MBps"] = static_cast<double>(size) / 1e6 / seconds;
    }
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
    daemon.stop();
}
BENCHMARK(CheckLargeCachedFileOnReload)->Iterations(1)->Repetitions(bench::times(3))->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
