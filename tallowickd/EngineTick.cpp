// The periodic tick, watched paths and network matches.

#include "tallowickd/Engine.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/Platform/UserDatabase.hpp"
#include "TallowickKit/Workflow/NetworkProbe.hpp"
#include "TallowickKit/Workflow/Scheduling.hpp"

#include <filesystem>
#include <map>
#include <vector>

namespace tallowick {

namespace {

// A completion sweep runs when more than this has passed since the last.
constexpr double completionSweepInterval = 900;

// A deferral with no end time counts as over at once; one ending exactly at `now` is over too.
bool deferralOver(const WorkflowState& state, Date now)
{
    return state.status == WorkflowStatus::deferred && (!state.deferredUntil || *state.deferredUntil <= now);
}

} // namespace

// Each pass batch-reads the enabled workflows' states, then for each workflow reconciles, applies
// expiry, fires due clock triggers and considers it. After the loop it may sweep completions, then
// checks watched paths and the console user and ends with pump(). stateGeneration_ counts saves
// per workflow: comparing it with a value taken earlier tells whether a state read before a
// co_await is still the latest.
asio::awaitable<void> Engine::tick()
{
    // One instant for the whole pass, so every trigger and expiry in it is judged against the same
    // time.
    const Date now = clock().now();
    // A calendar trigger that never fired is due once its time passed since
    // the previous tick (the first tick looks back one tick interval).
    const std::optional<Date> previousCheck = previousTick_;
    // Stored before the first co_await, so the look-back of the next pass starts here.
    previousTick_ = now;
    // The local shared_ptr keeps this configuration alive through every co_await below, even if
    // config_ is replaced meanwhile.
    const std::shared_ptr<const Configuration> config = config_;

    // Every enabled workflow's state in one trip to the pool.
    std::vector<std::string> enabled;
    std::map<std::string, std::uint64_t> generationAtRead;
    for (const auto& [workflowID, workflow] : config->workflows) {
        if (!workflow.enabled)
            continue;
        enabled.push_back(workflowID);
        // operator[] enters a workflow that was never saved with generation zero.
        generationAtRead[workflowID] = stateGeneration_[workflowID];
    }
    std::map<std::string, std::optional<WorkflowState>> stored = co_await storedStates(std::move(enabled));

    // The table is ordered by identifier already.
    for (const auto& [workflowID, workflow] : config->workflows) {
        if (!workflow.enabled)
            continue;
        std::uint64_t generation = generationAtRead[workflowID];
        // A workflow the batch returned nothing for reads as an empty optional.
        std::optional<WorkflowState> read = std::move(stored[workflowID]);
        // Saved since the batch read (by an earlier step of this pass or
        // another operation): read that one again.
        if (stateGeneration_[workflowID] != generation) {
            // Taken before the re-read, so a save during that co_await is caught by the check
            // after reconcile.
            generation = stateGeneration_[workflowID];
            read = co_await storedState(workflowID);
        }
        WorkflowState state = WorkflowLogic::reconcile(std::move(read), workflow);
        // A finished workflow gets no expiry check and fires no trigger.
        if (state.isFinished())
            continue;
        // Another save came first: this pass leaves the workflow to the next.
        if (stateGeneration_[workflowID] != generation)
            continue;

        if (std::optional<WorkflowState> expired = WorkflowLogic::applyExpiry(workflow, state, now)) {
            // Bumped before the save suspends, so any other operation that read this workflow
            // earlier sees a changed generation.
            ++stateGeneration_[workflowID];
            co_await saveState(std::move(*expired));
            log().log(LogLevel::notice, LogCategory::engine, "Workflow expired", workflowID);
            co_await writeStatusReport();
            continue;
        }

        bool clockDue = false;
        for (std::size_t index = 0; index < workflow.triggers.size(); ++index) {
            const Trigger& trigger = workflow.triggers[index];
            if (trigger.kind != TriggerKind::schedule && trigger.kind != TriggerKind::calendar)
                continue;
            // Fire times are kept per key, and the key includes the trigger's index, so two like
            // triggers in one workflow keep separate times.
            const std::string key = Scheduling::key(trigger, index);
            std::optional<Date> lastFire;
            if (const auto fired = state.triggerFires.find(key); fired != state.triggerFires.end())
                lastFire = fired->second;
            const std::optional<Date> next =
                Scheduling::nextFire(trigger, lastFire, now, SchedulingCalendar::host(), previousCheck);
            if (next && *next <= now) {
                // The fire is recorded at `now`, not at the scheduled time, and only in the local
                // state until the save below.
                state.triggerFires[key] = now;
                clockDue = true;
            }
        }

        if (clockDue) {
            // Read before the state is moved into the save: a clock fire after a deferral ended is
            // considered with ignoreInterval set, as in the branch below.
            const bool ignoreInterval = deferralOver(state, now);
            ++stateGeneration_[workflowID];
            co_await saveState(std::move(state));
            co_await consider(workflowID, "schedule", ignoreInterval);
        } else if (deferralOver(state, now)) {
            co_await consider(workflowID, "deferral elapsed", true);
        }
    }

    // Strictly more than 900 seconds: a sweep due exactly 900 seconds after the last waits for the
    // next tick.
    if (now.secondsSince(lastCompletionSweep_) > completionSweepInterval) {
        lastCompletionSweep_ = now;
        // Read again, since config_ may have been replaced during the awaits of the loop above.
        const std::shared_ptr<const Configuration> swept = config_;
        for (const auto& [workflowID, workflow] : swept->workflows)
            if (workflow.completion.condition)
                co_await checkCompletion(workflowID);
    }

    // Not initial, so a path that went from absent to present now considers its workflow.
    co_await sweepPaths(false);
    // Where logind's records are not watched, a switch of console user is
    // found here at the latest.
    co_await consoleChanged();
    co_await pump();
}

// Records each watched path's presence per workflow and path, and considers the workflow only on a
// change from a recorded absence to presence, never on the initial sweep. Example: absent, then
// present, fires once; a path first seen present does not fire, nor does one that stays present.
asio::awaitable<void> Engine::sweepPaths(bool initial)
{
    const std::shared_ptr<const Configuration> config = config_;
    for (const auto& [workflowID, workflow] : config->workflows) {
        for (const Trigger& trigger : workflow.triggers) {
            if (trigger.kind != TriggerKind::pathAppeared || !trigger.path)
                continue;
            // Two pathAppeared triggers of one workflow on the same path share this key and so one
            // record.
            const std::string key = workflowID + "|" + *trigger.path;
            auto look = [path = *trigger.path] {
                // With an error code, a path that cannot be checked counts as absent rather than
                // throwing.
                std::error_code error;
                return std::filesystem::exists(expandTilde(path), error);
            };
            // The filesystem check runs as blocking work, away from the coroutine.
            const bool exists = co_await runBlocking(std::move(look));
            const auto previous = pathPresent_.find(key);
            const bool wasAbsent = previous != pathPresent_.end() && !previous->second;
            pathPresent_[key] = exists;
            if (initial || !exists || !wasAbsent)
                continue;
            log().log(LogLevel::info, LogCategory::trigger, "Path appeared: " + *trigger.path, workflowID);
            co_await consider(workflowID, "pathAppeared", false);
        }
    }
}

// Evaluates every network trigger against one snapshot and considers its workflow when the match
// turns true. A key never seen before fires whenever it matches, even on the initial evaluation; a
// known key fires on a change from unmatched to matched, and only when not initial.
asio::awaitable<void> Engine::evaluateNetwork(bool initial)
{
    // What condition evaluation reads of the Wi-Fi name follows each
    // network evaluation.
    ssidSnapshot_->set(lastSSID_);
    // The SSID is copied into the lambda, so the blocking read uses no member.
    auto read = [ssid = lastSSID_] { return NetworkSnapshot::current(ssid); };
    const NetworkSnapshot snapshot = co_await runBlocking(std::move(read));
    const std::shared_ptr<const Configuration> config = config_;
    for (const auto& [workflowID, workflow] : config->workflows) {
        for (std::size_t index = 0; index < workflow.triggers.size(); ++index) {
            const Trigger& trigger = workflow.triggers[index];
            if (trigger.kind != TriggerKind::network || !trigger.match)
                continue;
            // Keyed by workflow and trigger index, so editing a workflow's trigger list shifts
            // which record each trigger meets.
            const std::string key = workflowID + "#" + std::to_string(index);
            const bool matched = co_await NetworkMatcher::matches(*trigger.match, snapshot);
            const auto previous = networkMatched_.find(key);
            const bool fires = matched && (previous == networkMatched_.end() || (!previous->second && !initial));
            // Recorded even on the initial evaluation, so later changes are measured from it.
            networkMatched_[key] = matched;
            if (!fires)
                continue;
            log().log(LogLevel::info, LogCategory::trigger, "Network match became true", workflowID);
            co_await consider(workflowID, "network", false);
        }
    }
    co_await pump();
}

} // namespace tallowick
