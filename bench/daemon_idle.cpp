// The real daemon at rest (run as root; it starts in a private mount
// namespace through the test harness): resident memory after start-up with
// 100 workflows configured, and how often its threads wake when nothing
// happens (the target: the 30 s tick and the 10 s configuration poll only).
//
//   bench_daemon_idle --benchmark_counters_tabular=true
//
// TALLOWICK_BENCH_IDLE_SECONDS sets the idle window (default 60).

#include "Support/DaemonHarness.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace tallowick;
using tallowick::test::DaemonHarness;

std::string hundredWorkflows()
{
    std::string json = R"({"Dialogs": [{"ID": "d", "Title": "Please restart", "Buttons": [{"ID": "ok", "Label": "OK"}]}], "Workflows": [)";
    for (int i = 0; i < 100; ++i) {
        json += (i ? "," : "") + std::string(R"({"ID": "wf-)") + std::to_string(i) +
                R"(", "DialogID": "d", "Triggers": ["login", {"Type": "schedule", "Interval": "4h"}],
                   "Deferral": {"MaxDeferrals": 3}, "Completion": {"ButtonIDs": ["ok"]}})";
    }
    return json + "]}";
}

long statusField(pid_t pid, const std::string& task, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + (task.empty() ? "" : "/task/" + task) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

// Context switches of every thread: each one is a wake-up.
long wakeUps(pid_t pid)
{
    long total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(tasks)) {
            const std::string task = entry->d_name;
            if (task == "." || task == "..")
                continue;
            total += statusField(pid, task, "voluntary_ctxt_switches") +
                     statusField(pid, task, "nonvoluntary_ctxt_switches");
        }
        ::closedir(tasks);
    }
    return total;
}

void IdleDaemon(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    const char* window = std::getenv("TALLOWICK_BENCH_IDLE_SECONDS");
    const int seconds = window ? std::atoi(window) : 60;
    for (auto _ : state) {
        DaemonHarness daemon;
        daemon.writePreferences("com.copperfen.Tallowick.plist", toPlist(parseJSON(hundredWorkflows()), PlistFormat::xml));
        daemon.start();
        // Let the first tick and the background media refresh pass.
        std::this_thread::sleep_for(std::chrono::seconds(7));
        const long before = wakeUps(daemon.pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long after = wakeUps(daemon.pid());
        state.counters["RSS_MB"] = static_cast<double>(statusField(daemon.pid(), "", "VmRSS")) / 1024.0;
        state.counters["wakeups_per_min"] = static_cast<double>(after - before) * 60.0 / seconds;
        state.counters["workflows"] = 100;
        daemon.stop();
    }
}
BENCHMARK(IdleDaemon)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
