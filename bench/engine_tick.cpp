// The engine's periodic tick over 1,000 workflows, in process on a manual
// clock: each workflow's state is read and its schedule checked; every one
// ran a minute ago, so nothing is due, saved or queued (the steady state
// between firings).
// Target: under 5 ms a tick.
//
//   bench_engine_tick

#include "tallowickd/Engine.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace tallowick;
namespace fs = std::filesystem;

std::string thousandWorkflows()
{
    std::string json = R"({"Dialogs": [{"ID": "d", "Title": "Please restart"}], "Workflows": [)";
    for (int i = 0; i < 1000; ++i)
        json += (i ? "," : "") + std::string(R"({"ID": "wf-)") + std::to_string(i) +
                R"(", "DialogID": "d", "Triggers": ["login", {"Type": "schedule", "Interval": "4h"}]})";
    return json + "]}";
}

// Log lines go nowhere: the journal is not part of what is measured.
struct Silent final : UnifiedLog {
    void write(const LogEvent&, const std::string&) override {}
};

void run(asio::io_context& context, asio::awaitable<void> work)
{
    bool finished = false;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr) { finished = true; });
    while (!finished) {
        context.restart();
        context.run_one();
    }
}

void TickOverAThousandWorkflows(benchmark::State& state)
{
    ::setenv("TALLOWICK_DEV", "1", 1);
    char folderName[] = "/tmp/tallowick-bench-XXXXXX";
    const fs::path folder = ::mkdtemp(folderName);
    Paths paths{folder / "data", folder / "data" / "ManagedPreferences", std::nullopt};
    paths.createDirectories();
    fs::create_directories(paths.managedPreferences);
    std::ofstream(paths.managedPreferences / "com.copperfen.Tallowick.plist")
        << toPlist(parseJSON(thousandWorkflows()), PlistFormat::xml);

    ManualClock clock{Date{800000000}};
    // Every workflow ran a minute ago: its schedule is not due for hours.
    StateStore store(paths.state());
    for (int i = 0; i < 1000; ++i) {
        WorkflowState ran("wf-" + std::to_string(i), 1);
        ran.triggerFires["schedule#1"] = clock.now().addingSeconds(-60);
        store.save(ran);
    }
    Log quiet(std::make_shared<Silent>(), -1);
    EngineOptions options;
    options.platform.clock = &clock;
    options.platform.consoleUser = [] { return std::optional<ConsoleUser>(); };
    options.platform.bootSessionUUID = [] { return std::string("BOOT"); };
    options.log = &quiet;
    asio::io_context context;
    {
        auto engine = Engine::create(context.get_executor(), paths, options);
        run(context, engine->reloadConfig("startup"));
        for (auto _ : state) {
            clock.advance(30);
            run(context, engine->tick());
        }
        state.counters["workflows"] = 1000;
    }
    context.run_for(std::chrono::milliseconds(50));
    fs::remove_all(folder);
}
BENCHMARK(TickOverAThousandWorkflows)->Unit(benchmark::kMillisecond);

}  // namespace
