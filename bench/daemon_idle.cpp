// The real daemon at rest (run as root; it starts in a private mount
// namespace through the test harness): resident memory once start-up is
// over, and how often its threads wake when nothing happens. Three
// configurations, side by side in one run:
//   - settings only: the floor (no workflows, nothing to download);
//   - examples/software-update.json: a realistic document, with a remote
//     image the media cache tries to fetch at start (the harness has no
//     network);
//   - 100 workflows with two triggers, a deferral policy and a completing
//     button each.
// At rest only the 30 s tick and the 10 s configuration poll should run
// (2 + 6 = 8 a minute); each should wake one thread once.
//
// Reported per minute, from /proc/<pid>/task/*/status over the window:
//   wakeups: voluntary context switches of all threads (each is a sleep
//     that ended: a wake-up);
//   loop_wakeups: those of the engine's thread alone;
//   preempted: involuntary switches (the machine's load, not ours);
// and, on standard error, the wake-ups of each thread that woke. The same
// figures can be read by hand:
//   grep ctxt /proc/$(pidof tallowickd)/task/*/status   (twice, a minute apart)
//
//   bench_daemon_idle --benchmark_counters_tabular=true
//
// TALLOWICK_BENCH_IDLE_SECONDS sets the idle window (default 60); with
// TALLOWICK_BENCH_SMAPS set, each run also lists on standard error what
// every mapped library (and the heap, stacks, anonymous memory) holds
// resident at the end, from /proc/<pid>/smaps.

#include "Support/DaemonHarness.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <benchmark/benchmark.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

std::string softwareUpdateExample()
{
    std::ifstream in(std::string(TALLOWICK_SOURCE_DIR) + "/examples/software-update.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long statusField(pid_t pid, const std::string& task, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + (task.empty() ? "" : "/task/" + task) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0)
            return std::stol(line.substr(field.size() + 1));
    return 0;
}

struct Switches {
    long voluntary = 0;
    long loopVoluntary = 0;
    long involuntary = 0;
    // Voluntary switches per thread, by "name (tid)".
    std::map<std::string, long> byThread;
};

// Context switches of every thread so far.
Switches switches(pid_t pid)
{
    Switches total;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(tasks)) {
            const std::string task = entry->d_name;
            if (task == "." || task == "..")
                continue;
            const long voluntary = statusField(pid, task, "voluntary_ctxt_switches");
            total.voluntary += voluntary;
            std::string name;
            std::getline(std::ifstream(dir + "/" + task + "/comm"), name);
            total.byThread[name + " (" + task + ")"] = voluntary;
            if (task == std::to_string(pid))
                total.loopVoluntary += voluntary;
            total.involuntary += statusField(pid, task, "nonvoluntary_ctxt_switches");
        }
        ::closedir(tasks);
    }
    return total;
}

// Resident kilobytes per mapped file of a process ("[anon]" for private
// anonymous memory, the heap and stacks under their own names), largest
// first, from /proc/<pid>/smaps.
std::vector<std::pair<std::string, long>> residentByMapping(pid_t pid)
{
    std::map<std::string, long> byName;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string current;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "Rss:") {
            long kilobytes = 0;
            fields >> kilobytes;
            byName[current] += kilobytes;
        } else if (!first.empty() && first.back() != ':') {
            // A mapping's header: "start-end perms offset dev inode [path]".
            std::string perms, offset, device, inode, path;
            fields >> perms >> offset >> device >> inode;
            std::getline(fields >> std::ws, path);
            current = path.empty() ? "[anon]" : path;
        }
    }
    std::vector<std::pair<std::string, long>> sorted(byName.begin(), byName.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return sorted;
}

void idle(benchmark::State& state, const std::string& json, int workflows)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    const char* window = std::getenv("TALLOWICK_BENCH_IDLE_SECONDS");
    const int seconds = window ? std::atoi(window) : 60;
    for (auto _ : state) {
        DaemonHarness daemon;
        daemon.writePreferences("com.copperfen.Tallowick.plist", toPlist(parseJSON(json), PlistFormat::xml));
        daemon.start();
        // Let the first tick, the considerations it starts and the media
        // refresh pass.
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const Switches before = switches(daemon.pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Switches after = switches(daemon.pid());
        const double perMinute = 60.0 / seconds;
        state.counters["RSS_MB"] = static_cast<double>(statusField(daemon.pid(), "", "VmRSS")) / 1024.0;
        state.counters["private_MB"] = static_cast<double>(statusField(daemon.pid(), "", "RssAnon")) / 1024.0;
        state.counters["wakeups_per_min"] = static_cast<double>(after.voluntary - before.voluntary) * perMinute;
        state.counters["loop_wakeups_per_min"] =
            static_cast<double>(after.loopVoluntary - before.loopVoluntary) * perMinute;
        state.counters["preempted_per_min"] = static_cast<double>(after.involuntary - before.involuntary) * perMinute;
        state.counters["workflows"] = workflows;
        // Which threads woke: the figure to look at when the total is above
        // the tick's and the poll's.
        std::fprintf(stderr, "wake-ups a minute by thread, %d workflows:", workflows);
        for (const auto& [thread, voluntary] : after.byThread) {
            const auto earlier = before.byThread.find(thread);
            const long woke = voluntary - (earlier == before.byThread.end() ? 0 : earlier->second);
            if (woke > 0)
                std::fprintf(stderr, " %s %.0f;", thread.c_str(), static_cast<double>(woke) * perMinute);
        }
        std::fprintf(stderr, "\n");
        if (std::getenv("TALLOWICK_BENCH_SMAPS")) {
            std::fprintf(stderr, "resident kB by mapping, %d workflows:\n", workflows);
            for (const auto& [name, kilobytes] : residentByMapping(daemon.pid()))
                if (kilobytes >= 64)
                    std::fprintf(stderr, "%8ld  %s\n", kilobytes, name.c_str());
        }
        daemon.stop();
    }
}

void IdleWithSettingsOnly(benchmark::State& state)
{
    idle(state, R"({"Settings": {"LogLevel": "info"}})", 0);
}
BENCHMARK(IdleWithSettingsOnly)->Iterations(1)->Unit(benchmark::kSecond);

void IdleWithTheSoftwareUpdateExample(benchmark::State& state)
{
    idle(state, softwareUpdateExample(), 1);
}
BENCHMARK(IdleWithTheSoftwareUpdateExample)->Iterations(1)->Unit(benchmark::kSecond);

void IdleWithAHundredWorkflows(benchmark::State& state)
{
    idle(state, hundredWorkflows(), 100);
}
BENCHMARK(IdleWithAHundredWorkflows)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
