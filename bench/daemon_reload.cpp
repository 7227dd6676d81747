// The real daemon reloading a large configuration (run as root; the daemon
// starts in a private mount namespace through the test harness). Each
// workflow has a dialog of its own, three triggers, two stages, a deferral
// and a completion rule; the managed-preference file is an XML property list.
//
// Measured per size: the wall time of `tallowick reload` and the CPU time
// the daemon spent meanwhile (the reply comes after the merge, the version
// check of every state, the status report and the profile-changed trigger);
// the longest ping round trip of a client that
// pings without a pause meanwhile; the daemon's peak resident memory during
// the reload and its resident memory with the configuration in force; the
// rows `tallowick status --json` returns (or its error); and the resident
// memory once the file is removed and the daemon has reloaded again. A file
// over the 64 MiB limit is refused: its reload reads nothing.
//
//   bench_daemon_reload --benchmark_counters_tabular=true

#include "Counts.hpp"
#include "RootPinger.hpp"
#include "Support/AccountingWatch.hpp"
#include "Support/DaemonHarness.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace tallowick;
using tallowick::test::DaemonHarness;

std::string workflowsPlist(int count)
{
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Dialogs</key><array>)";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        xml += "<dict><key>ID</key><string>d" + n + "</string><key>Title</key><string>Update " + n +
               "</string><key>Message</key><string>Please **update** your computer.</string>"
               "<key>Buttons</key><array><dict><key>ID</key><string>ok</string><key>Label</key><string>OK"
               "</string></dict><dict><key>ID</key><string>later</string><key>Label</key><string>Later"
               "</string><key>Role</key><string>secondary</string><key>Actions</key><array><dict><key>Type"
               "</key><string>Defer</string><key>Options</key><array><integer>60</integer><integer>240"
               "</integer></array></dict></array></dict></array></dict>";
    }
    xml += "</array><key>Workflows</key><array>";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        xml += "<dict><key>ID</key><string>w" + n +
               "</string><key>Triggers</key><array><string>login</string><dict><key>Type</key><string>schedule"
               "</string><key>Interval</key><string>4h</string></dict></array><key>Stages</key><array><dict>"
               "<key>DialogID</key><string>d" +
               n + "</string><key>Until</key><dict><key>DeferralsUsed</key><integer>3</integer></dict></dict>"
                   "<dict><key>DialogID</key><string>d" +
               n + "</string></dict></array><key>Deferral</key><dict><key>MaxDeferrals</key><integer>3"
                   "</integer></dict><key>Completion</key><dict><key>ButtonIDs</key><array><string>ok</string>"
                   "</array></dict></dict>";
    }
    return xml + "</array></dict></plist>";
}

// Forgets the peak so far: the next VmHWM is the peak from now on.
void resetPeak(pid_t pid)
{
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// Resident memory once three readings 200 ms apart no longer fall (at most
// 30 s of readings).
long settledKiB(DaemonHarness& daemon)
{
    long last = daemon.residentKiB();
    for (int steady = 0, round = 0; steady < 3 && round < 150; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long now = daemon.residentKiB();
        steady = now < last ? 0 : steady + 1;
        last = now;
    }
    return last;
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

void ReloadLargeConfiguration(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    const int workflows = static_cast<int>(state.range(0));
    DaemonHarness daemon;
    daemon.start();
    const std::string file = "com.copperfen.Tallowick.plist";
    const long idle = daemon.residentKiB();

    for (auto _ : state) {
        state.PauseTiming();
        const std::string plist = workflowsPlist(workflows);
        state.counters["file_MiB"] = static_cast<double>(plist.size()) / (1024.0 * 1024.0);
        daemon.writePreferences(file, plist);
        resetPeak(daemon.pid());
        // A client pinging without a pause for as long as the reload runs.
        bench::RootPinger pinger(daemon);
        const double cpuBefore = daemon.cpuSeconds();
        state.ResumeTiming();
        const test::ChildResult reload = daemon.cli({"reload"});
        state.PauseTiming();
        state.counters["daemon_CPU_s"] = daemon.cpuSeconds() - cpuBefore;
        pinger.stop();
        if (reload.status != 0)
            state.SkipWithError(("reload failed: " + reload.err).c_str());
        state.counters["pings"] = pinger.pings();
        state.counters["longest_ping_ms"] = pinger.longestMilliseconds();
        state.counters["peak_RSS_MB"] = static_cast<double>(test::statusKiB(daemon.pid(), "VmHWM")) / 1024.0;
        state.counters["loaded_RSS_MB"] = static_cast<double>(daemon.residentKiB()) / 1024.0;

        const test::ChildResult status = daemon.cli({"status", "--json"});
        state.counters["status_rows"] = static_cast<double>(occurrences(status.out, "\"currentStage\""));
        if (status.status != 0)
            state.SetLabel("status: " + status.err.substr(0, status.err.find('\n')));

        std::filesystem::remove(daemon.managedPreferences() / file);
        const test::ChildResult emptied = daemon.cli({"reload"});
        if (emptied.status != 0)
            state.SkipWithError(("reload failed: " + emptied.err).c_str());
        // The replaced configuration is freed on the daemon's pool after the
        // reply: read the memory once it has stopped falling.
        state.counters["emptied_RSS_MB"] = static_cast<double>(settledKiB(daemon)) / 1024.0;
        state.ResumeTiming();
    }
    state.counters["workflows"] = workflows;
    state.counters["idle_RSS_MB"] = static_cast<double>(idle) / 1024.0;
    daemon.stop();
}
BENCHMARK(ReloadLargeConfiguration)
    ->Arg(bench::size(20000))
    ->Arg(bench::size(100000))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
