// The workflow state work the daemon does on every finished run and every
// tick: encoding a full state (50 history entries) into its file form,
// saving it atomically (fsync included, so this is disk-bound), the
// decision functions, next calendar fire times in the host zone, and
// keeping a queue of a thousand runs ordered.
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Workflow/QueuedRun.hpp"
#include "TallowickKit/Workflow/Scheduling.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"
#include "TallowickKit/Workflow/Template.hpp"
#include "TallowickKit/Workflow/WorkflowLogic.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using namespace tallowick;
namespace fs = std::filesystem;

// Builds a state with every part filled in: deferred status, a last result, 60 appended history
// summaries, custom values and two trigger fire times, so each benchmark works on a realistic,
// fully populated state.
WorkflowState fullState()
{
    WorkflowState state("patch-now", 3);
    state.status = WorkflowStatus::deferred;
    state.runs = 80;
    state.deferralsUsed = 2;
    state.deferredUntil = Date{800000000};
    RunResult result;
    result.runID = "0F3C9A7E-0000-4000-8000-000000000000";
    result.dialogID = "patch";
    result.outcome = RunOutcome::deferred;
    result.fields = {{"reason", "travelling"}};
    state.lastResult = result;
    // Every summary reuses the last result's run id, but each gets its own date, from 0 to 59.
    for (int i = 0; i < 60; ++i)
        state.appendHistory(RunSummary{result.runID, "patch", 1, RunOutcome::deferred, "later", Date{double(i)}, "ada"});
    state.custom = {{"choice", "tonight"}};
    state.triggerFires = {{"schedule#0", Date{799990000}}, {"calendar#1", Date{799980000}}};
    return state;
}

void encodeState(benchmark::State& loop)
{
    // The state is built once, outside the timed loop, so only encoding is measured.
    const WorkflowState state = fullState();
    for (auto _ : loop)
        benchmark::DoNotOptimize(StateStore::encode(state));
}
BENCHMARK(encodeState);

void saveState(benchmark::State& loop)
{
    std::string pattern = (fs::temp_directory_path() / "bench-state-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; without a directory there is nowhere to save, so the
    // run aborts.
    if (!::mkdtemp(pattern.data()))
        std::abort();
    {
        // The inner block destroys the store before remove_all deletes its directory.
        StateStore store(pattern);
        WorkflowState state = fullState();
        for (auto _ : loop) {
            // Bumping the run count means each save writes a state that differs from the last one.
            ++state.runs;
            store.save(state);
        }
    }
    fs::remove_all(pattern);
}
BENCHMARK(saveState);

void applyResult(benchmark::State& loop)
{
    Workflow workflow;
    workflow.id = "patch-now";
    // maxRuns is set far above the 80 runs that fullState records.
    workflow.completion.maxRuns = 1000000;
    const WorkflowState state = fullState();
    // A copy of the state's last result, given a 240-minute deferral.
    RunResult result = *state.lastResult;
    result.deferMinutes = 240;
    for (auto _ : loop)
        benchmark::DoNotOptimize(WorkflowLogic::apply(result, workflow, state, 1, Date{800000000}));
}
BENCHMARK(applyResult);

void nextCalendarFire(benchmark::State& loop)
{
    Trigger trigger;
    trigger.kind = TriggerKind::calendar;
    trigger.time = "09:30";
    trigger.weekdays = {2, 3, 4, 5, 6};
    for (auto _ : loop)
        benchmark::DoNotOptimize(
            Scheduling::nextFire(trigger, Date{800000000}, Date{800000100}, SchedulingCalendar::host()));
}
BENCHMARK(nextCalendarFire);

void expandText(benchmark::State& loop)
{
    const TemplateTable table = {{"user.fullName", "Ada Lovelace"}, {"workflow.deadline", "Friday"}};
    // The text spells its placeholders both with and without spaces inside the braces.
    const std::string text = "Hello {{ user.fullName }}, please restart before {{workflow.deadline}}. Thank you!";
    for (auto _ : loop)
        benchmark::DoNotOptimize(Template::expand(text, table));
}
BENCHMARK(expandText);

void enqueueThousand(benchmark::State& loop)
{
    const Dialog dialog("d", LocalizedText("Title"));
    for (auto _ : loop) {
        // A fresh queue each iteration, so each one times a thousand enqueues starting from empty.
        PresentationQueue queue;
        for (int i = 0; i < 1000; ++i)
            queue.enqueue(QueuedRun("run-" + std::to_string(i), dialog, std::nullopt, 0,
                                    static_cast<Priority>(i % 4), Date{double(i % 17)}));
        benchmark::DoNotOptimize(queue.items().size());
    }
}
BENCHMARK(enqueueThousand)->Unit(benchmark::kMillisecond);

}  // namespace
