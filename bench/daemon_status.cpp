// `tallowick status --json` against the real daemon with 1,000 workflows
// configured (run as root; the daemon starts in a private mount namespace
// through the test harness): one whole process of the tool per iteration,
// the daemon building every row from the stored states.
//
//   bench_daemon_status --benchmark_counters_tabular=true

#include "Counts.hpp"

#include "Support/DaemonHarness.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tallowick;
using tallowick::test::DaemonHarness;

std::string thousandWorkflows()
{
    std::string json = R"({"Dialogs": [{"ID": "d", "Title": "Please restart"}], "Workflows": [)";
    for (int i = 0; i < 1000; ++i)
        json += (i ? "," : "") + std::string(R"({"ID": "wf-)") + std::to_string(i) +
                R"(", "DialogID": "d", "Triggers": [{"Type": "schedule", "Interval": "4h"}]})";
    return json + "]}";
}

void StatusJSONOfAThousandWorkflows(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    DaemonHarness daemon;
    daemon.writePreferences("com.copperfen.Tallowick.plist", toPlist(parseJSON(thousandWorkflows()), PlistFormat::xml));
    daemon.start();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const test::ChildResult status = daemon.cli({"status", "--json"}, 0);
        if (status.status != 0) {
            state.SkipWithError(("status failed: " + status.err).c_str());
            break;
        }
        bytes = status.out.size();
    }
    state.counters["workflows"] = 1000;
    state.counters["output_KB"] = static_cast<double>(bytes) / 1024.0;
    daemon.stop();
}
BENCHMARK(StatusJSONOfAThousandWorkflows)->Unit(benchmark::kMillisecond)->MinTime(bench::seconds(3.0));

}  // namespace
