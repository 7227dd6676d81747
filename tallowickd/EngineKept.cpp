// Runs kept across restarts of the daemon: their files (RunStore.hpp says
// what each holds), and what a restart does with them. A restart of the
// daemon (an upgrade, a crash, `systemctl restart`) goes unnoticed: what
// waited to be shown waits again, a dialog on screen stays there and is
// handed back to its agent (EnginePump.cpp), a waiting caller asks for its
// run again, and an answer that was in is applied once.

#include "tallowickd/Engine.hpp"
#include "tallowickd/HeapMeter.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace tallowick {

namespace {

// What the daemon would have refused to queue for a user: a dialog not
// addressed to its owner, or one that starts root's actions.
bool breaksAUsersRules(const KeptRun& kept)
{
    if (!kept.owner || Caller{*kept.owner, 0}.isPrivileged())
        return false;
    if (kept.run.targetUID != kept.owner)
        return true;
    const std::vector<Action> actions = kept.run.dialog.allActions();
    return std::any_of(actions.begin(), actions.end(), [](const Action& action) {
        return action.as<Action::RunScript>() || action.as<Action::JamfPolicy>();
    });
}

} // namespace

bool Engine::startsRootWork(const std::vector<Action>& actions)
{
    return std::any_of(actions.begin(), actions.end(), [](const Action& action) {
        return action.as<Action::RunScript>() || action.as<Action::JamfPolicy>();
    });
}

void Engine::keepRun(const QueuedRun& run, std::optional<std::uint32_t> owner)
{
    runs_->keep(run, owner, bootSession_, [weak = weak_from_this(), runID = run.id](std::string failure) {
        if (const auto self = weak.lock(); self && !failure.empty())
            self->log().log(LogLevel::error, LogCategory::engine,
                            "Run not kept across restarts: " + failure, std::nullopt, runID);
    });
}

asio::awaitable<std::string> Engine::keepAnswer(std::string runID, KeptRun::Phase phase, RunResult result,
                                                std::optional<KeptRun::StartedAction> started)
{
    std::string failure = co_await runs_->answer(runID, phase, std::move(result), started);
    if (!failure.empty() && phase == KeptRun::Phase::answered)
        log().log(LogLevel::error, LogCategory::engine, "Answer not kept across restarts: " + failure,
                  std::nullopt, runID);
    co_return failure;
}

asio::awaitable<void> Engine::restoreRuns()
{
    // Read, and each run's size measured, on the pool.
    auto read = [folder = runs_->folder(), boot = bootSession_] {
        RunStore::Restored restored = RunStore::restore(folder, boot);
        // Oldest first: runs equal in priority keep the order they had.
        std::stable_sort(restored.runs.begin(), restored.runs.end(), [](const KeptRun& a, const KeptRun& b) {
            return a.run.enqueuedAt.secondsSinceReference < b.run.enqueuedAt.secondsSinceReference;
        });
        // Each run is kept as a copy made here, measured as it is made.
        std::vector<std::size_t> sizes;
        for (KeptRun& kept : restored.runs) {
            const std::int64_t before = HeapMeter::threadBytes();
            QueuedRun copy = kept.run;
            const std::int64_t held = HeapMeter::threadBytes() - before;
            kept.run = std::move(copy);
            sizes.push_back(static_cast<std::size_t>(std::max<std::int64_t>(0, held)) + kept.run.id.size());
        }
        return std::pair(std::move(restored), std::move(sizes));
    };
    std::pair<RunStore::Restored, std::vector<std::size_t>> back = co_await runBlocking(std::move(read));
    RunStore::Restored& restored = back.first;
    for (const std::string& problem : restored.problems)
        log().log(LogLevel::error, LogCategory::engine, problem);
    if (restored.earlierBoot > 0)
        log().log(LogLevel::notice, LogCategory::engine,
                  std::to_string(restored.earlierBoot) + " runs kept from an earlier boot were dropped");

    const std::shared_ptr<const Configuration> config = config_;
    std::size_t waiting = 0, answered = 0;
    std::vector<std::string> workflowsQueued;
    for (std::size_t i = 0; i < restored.runs.size(); ++i) {
        KeptRun& kept = restored.runs[i];
        const std::string runID = kept.run.id;
        if (breaksAUsersRules(kept)) {
            log().log(LogLevel::error, LogCategory::engine,
                      "Kept run of uid " + std::to_string(*kept.owner) +
                          " breaks the rules its user's dialogs keep; removed",
                      std::nullopt, runID);
            runs_->forget(runID);
            continue;
        }
        if (kept.owner) {
            runOwners_[runID] = *kept.owner;
            // A user's run is charged to its owner again, as before.
            if (restoredCharge_ && !Caller{*kept.owner, 0}.isPrivileged())
                holdings_.insert_or_assign(runID, restoredCharge_(*kept.owner, back.second[i]));
        }
        // A result its caller waited for and has not read: kept again, for
        // the caller that asks once more.
        if (kept.phase == KeptRun::Phase::finished) {
            keepResult(runID, *kept.result);
            unreadResults_[runID] = 1;
            continue;
        }
        if (kept.phase == KeptRun::Phase::waiting) {
            // A workflow that left, or was disabled, meanwhile takes its
            // runs with it, as a reload would.
            if (kept.run.workflowID) {
                const auto workflow = config->workflows.find(*kept.run.workflowID);
                if (workflow == config->workflows.end() || !workflow->second.enabled) {
                    log().log(LogLevel::notice, LogCategory::engine,
                              "Workflow removed or disabled; cancelling its runs", kept.run.workflowID);
                    RunResult cancelled;
                    cancelled.runID = runID;
                    cancelled.dialogID = kept.run.dialog.id;
                    cancelled.workflowID = kept.run.workflowID;
                    cancelled.outcome = RunOutcome::cancelled;
                    cancelled.message = "Cancelled";
                    cancelled.exitCode = rawValue(ExitCode::dismissed);
                    resolveWaiters(runID, cancelled);
                    continue;
                }
                workflowsQueued.push_back(*kept.run.workflowID);
            }
            queue_.enqueue(std::move(kept.run));
            ++waiting;
            continue;
        }
        // The answer was in: the run is finished from it, never shown
        // again. Until then it counts as being finished, so that no
        // consideration queues its workflow again meanwhile.
        ++answered;
        finishingRuns_.insert(runID);
        if (kept.run.workflowID)
            finishing_.insert(*kept.run.workflowID);
        const Resumption resumption =
            kept.phase == KeptRun::Phase::acting ? Resumption::acting : Resumption::answered;
        if (kept.startedAction)
            actingRuns_[runID] = *kept.startedAction;
        // An OnComplete list its finish started, still to be carried out:
        // the run ends after it.
        std::shared_ptr<ListInHand> list;
        if (const auto found = runListsInHand_.find(runID); found != runListsInHand_.end())
            list = found->second;
        auto resume = [](std::shared_ptr<Engine> self, QueuedRun run, RunResult result, Resumption resumption,
                         std::shared_ptr<ListInHand> list) -> asio::awaitable<void> {
            const std::optional<std::string> workflowID = run.workflowID;
            if (list)
                co_await ended(std::move(list));
            co_await self->finish(std::move(run), std::move(result), resumption);
            if (workflowID)
                if (const auto found = self->finishing_.find(*workflowID); found != self->finishing_.end())
                    self->finishing_.erase(found);
        };
        spawn("Finishing a run kept across a restart",
              resume(shared_from_this(), std::move(kept.run), std::move(*kept.result), resumption, std::move(list)));
    }
    if (waiting + answered > 0)
        log().log(LogLevel::notice, LogCategory::engine,
                  "Kept across the restart: " + std::to_string(waiting) + " runs waiting to be shown or on screen, " +
                      std::to_string(answered) + " answered runs to finish");
    // A workflow whose run is back in the queue is queued, whatever its
    // state said when the daemon stopped.
    for (const std::string& workflowID : workflowsQueued)
        co_await markQueued(workflowID);
}

void Engine::ListInHand::end(std::optional<std::string> why)
{
    done = true;
    failure = std::move(why);
    std::vector<std::function<void()>> resuming = std::move(waiters);
    waiters.clear();
    for (std::function<void()>& resume : resuming)
        resume();
}

asio::awaitable<void> Engine::ended(std::shared_ptr<ListInHand> list)
{
    // Not a coroutine: GCC 12 destroys a lambda made inside a co_await
    // expression twice, and this one holds a share of the list.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [list = std::move(list)](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // Posted, so that the waiter goes on on its own executor, never
            // inside whoever ends the list.
            auto resume = [shared] {
                auto executor = asio::get_associated_executor(*shared);
                asio::post(executor, std::move(*shared));
            };
            if (list->done)
                resume();
            else
                list->waiters.push_back(std::move(resume));
        },
        asio::use_awaitable);
}

asio::awaitable<void> Engine::restoreActionLists()
{
    auto read = [folder = actionLists_->folder(), boot = bootSession_] {
        return RunStore::restoreActions(folder, boot);
    };
    RunStore::RestoredActions restored = co_await runBlocking(std::move(read));
    for (const std::string& problem : restored.problems)
        log().log(LogLevel::error, LogCategory::engine, problem);
    if (restored.earlierBoot > 0)
        log().log(LogLevel::notice, LogCategory::engine,
                  std::to_string(restored.earlierBoot) + " OnComplete lists kept from an earlier boot were dropped");

    auto resume = [](std::shared_ptr<Engine> self, KeptActions list,
                     std::shared_ptr<ListInHand> inHand) -> asio::awaitable<void> {
        struct Ending {
            std::shared_ptr<ListInHand> inHand;
            std::optional<std::string> failure = "The daemon stopped again before the OnComplete actions ended";
            ~Ending() { inHand->end(std::move(failure)); }
        } ending{inHand};
        std::size_t next = 0;
        if (list.started) {
            next = *list.started + 1;
            const CutShort wording{"OnComplete action", "carrying out", "not carried out", false};
            std::optional<std::string> stopped = co_await self->goOnAfter(
                list.actions, *list.started, list.asChildren, wording, list.runID, list.workflowID);
            if (stopped) {
                ending.failure = std::move(stopped);
                self->listEnded(list);
                co_return;
            }
        } else {
            // Written before the state that completes the workflow: unless
            // that was saved too, the completion did not happen, and nothing
            // of its list began. A run's answer kept on disk completes it
            // anew when it is applied again, with a list of its own.
            const std::optional<WorkflowState> state = co_await self->storedState(list.workflowID);
            if (!state || state->status != WorkflowStatus::completed) {
                ending.failure = "The daemon stopped before the completion was saved; none of its OnComplete "
                                 "actions was carried out";
                self->log().log(LogLevel::notice, LogCategory::engine, *ending.failure, list.workflowID,
                                list.runID);
                self->listEnded(list);
                co_return;
            }
        }
        co_await self->carryOut(std::move(list), next);
        ending.failure.reset();
        co_await self->writeStatusReport();
    };
    for (KeptActions& list : restored.lists) {
        listsUnderWay_.insert(list.workflowID);
        auto inHand = std::make_shared<ListInHand>();
        if (list.requestID)
            requestsInHand_[*list.requestID] = inHand;
        if (list.runID)
            runListsInHand_[*list.runID] = inHand;
        spawn("Carrying out OnComplete actions kept across a restart",
              resume(shared_from_this(), std::move(list), std::move(inHand)));
    }
}

} // namespace tallowick
