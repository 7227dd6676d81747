// `tallowick status` against the real daemon with 3,000 workflows whose
// stored states hold full run histories (run as root; the daemon starts in
// a private mount namespace through the test harness). One whole process of
// the tool per iteration, the daemon building every row from the stored
// states.
//
// Reported: the tool's exit status and the rows it printed, the size of the
// daemon's reply to the same request (its payload, as a client receives it)
// and, when the tool fails, its message. The time per iteration is the
// tool's whole run. With TALLOWICK_BENCH_DAEMON another build's daemon
// answers (before and after a change).
//
//   bench_daemon_status_histories --benchmark_counters_tabular=true

#include "Counts.hpp"

#include "Support/DaemonHarness.hpp"
#include "Support/FullHistory.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace {

using namespace tallowick;
using tallowick::test::DaemonHarness;

void StatusOfThreeThousandFullHistories(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    const int workflows = bench::size(3000);
    DaemonHarness daemon;
    const std::string config = test::workflowsWithFullHistories(workflows, daemon.dataRoot() / "State", Date{800000000});
    daemon.writePreferences("com.copperfen.Tallowick.plist", toPlist(parseJSON(config), PlistFormat::xml));
    daemon.start(std::chrono::seconds(240));

    int status = 0;
    std::size_t rows = 0;
    std::string failure;
    for (auto _ : state) {
        const test::ChildResult run = daemon.cli({"status"}, 1001);
        status = run.status;
        rows = static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n'));
        failure = run.err.substr(0, run.err.find('\n'));
    }
    const std::string reply = XPCCodec::encode(daemon.request(DaemonRequest::Status{}, 1001));
    state.counters["workflows"] = workflows;
    state.counters["exit_status"] = status;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["reply_KiB"] = static_cast<double>(reply.size()) / 1024.0;
    if (!failure.empty())
        state.SetLabel(failure);
    daemon.stop();
}
BENCHMARK(StatusOfThreeThousandFullHistories)->Unit(benchmark::kMillisecond)->MinTime(bench::seconds(3.0));

}  // namespace
