// The engine's periodic tick over 1,000 workflows, in process on a manual
// clock, each with a login and a 4-hour schedule trigger. Three benchmarks,
// side by side in one run:
//   - TickOverAThousandWorkflows: the steady state between firings. Each
//     tick comes 30 s after the one before and every schedule last fired
//     a minute before the first, so nothing is due, saved or queued; the
//     clock goes back to the start before any schedule could come due.
//     Target: under 5 ms a tick.
//   - TickFiringAThousandSchedules: a tick 4 hours after the last, when
//     every schedule is due: each state is saved and each workflow
//     considered (the first such tick queues a run per workflow; later
//     ones find it queued).
//   - CopyAThousandStates (the peer): the floor of a tick, copying the
//     1,000 stored states out of the store's memory.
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
#include <vector>

namespace {

using namespace tallowick;
namespace fs = std::filesystem;

constexpr int workflowCount = 1000;
const Date start{800000000};

std::string thousandWorkflows()
{
    std::string json = R"({"Dialogs": [{"ID": "d", "Title": "Please restart"}], "Workflows": [)";
    for (int i = 0; i < workflowCount; ++i)
        json += (i ? "," : "") + std::string(R"({"ID": "wf-)") + std::to_string(i) +
                R"(", "DialogID": "d", "Triggers": ["login", {"Type": "schedule", "Interval": "4h"}]})";
    return json + "]}";
}

std::vector<std::string> workflowIDs()
{
    std::vector<std::string> ids;
    for (int i = 0; i < workflowCount; ++i)
        ids.push_back("wf-" + std::to_string(i));
    return ids;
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

// A data folder with the configuration and, for every workflow, a state
// whose schedule fired a minute before `start`; removed at the end.
struct Machine {
    fs::path folder;
    Paths paths;
    ManualClock clock{start};

    Machine() : folder(makeFolder()), paths{folder / "data", folder / "data" / "ManagedPreferences", std::nullopt}
    {
        ::setenv("TALLOWICK_DEV", "1", 1);
        paths.createDirectories();
        fs::create_directories(paths.managedPreferences);
        std::ofstream(paths.managedPreferences / "com.copperfen.Tallowick.plist")
            << toPlist(parseJSON(thousandWorkflows()), PlistFormat::xml);
        StateStore store(paths.state());
        for (const std::string& id : workflowIDs()) {
            WorkflowState ran(id, 1);
            ran.triggerFires["schedule#1"] = start.addingSeconds(-60);
            store.save(ran);
        }
    }
    ~Machine() { fs::remove_all(folder); }

    static fs::path makeFolder()
    {
        char name[] = "/tmp/tallowick-bench-XXXXXX";
        return ::mkdtemp(name);
    }
};

// The engine over the machine, its configuration loaded.
struct Running {
    Log quiet{std::make_shared<Silent>(), -1};
    asio::io_context context;
    std::shared_ptr<Engine> engine;

    explicit Running(Machine& machine)
    {
        EngineOptions options;
        options.platform.clock = &machine.clock;
        options.platform.consoleUser = [] { return std::optional<ConsoleUser>(); };
        options.platform.bootSessionUUID = [] { return std::string("BOOT"); };
        options.log = &quiet;
        engine = Engine::create(context.get_executor(), machine.paths, options);
        run(context, engine->reloadConfig("startup"));
    }
    ~Running()
    {
        engine.reset();
        context.run_for(std::chrono::milliseconds(50));
    }
};

void TickOverAThousandWorkflows(benchmark::State& state)
{
    Machine machine;
    Running running(machine);
    for (auto _ : state) {
        // Well before any 4-hour schedule is due again.
        if (machine.clock.now().secondsSince(start) > 3 * 3600) {
            state.PauseTiming();
            machine.clock.set(start);
            state.ResumeTiming();
        }
        machine.clock.advance(30);
        run(running.context, running.engine->tick());
    }
    state.counters["workflows"] = workflowCount;
}
BENCHMARK(TickOverAThousandWorkflows)->Unit(benchmark::kMillisecond);

void TickFiringAThousandSchedules(benchmark::State& state)
{
    Machine machine;
    Running running(machine);
    for (auto _ : state) {
        state.PauseTiming();
        machine.clock.advance(4 * 3600 + 30);
        state.ResumeTiming();
        run(running.context, running.engine->tick());
    }
    state.counters["workflows"] = workflowCount;
}
BENCHMARK(TickFiringAThousandSchedules)->Unit(benchmark::kMillisecond)->Iterations(3);

void CopyAThousandStates(benchmark::State& state)
{
    Machine machine;
    StateStore store(machine.paths.state());
    const std::vector<std::string> ids = workflowIDs();
    store.state(ids.front());
    for (auto _ : state)
        benchmark::DoNotOptimize(store.statesIfReady(ids));
    state.counters["workflows"] = workflowCount;
}
BENCHMARK(CopyAThousandStates)->Unit(benchmark::kMillisecond);

}  // namespace
