// Trigger firing, manual triggers and the consideration of a workflow.

#include "tallowickd/Engine.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/Workflow/LiveSystemProbe.hpp"
#include "TallowickKit/Workflow/LocalizedFormat.hpp"
#include "TallowickKit/Workflow/Template.hpp"

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

namespace tallowick {

namespace {

// A condition's root script: none when it is unknown, meant for the user,
// or cannot run; a time-out counts as no answer.
asio::awaitable<std::optional<std::int32_t>> runConditionScript(ScriptRunner runner,
                                                                std::shared_ptr<const Configuration> config,
                                                                std::string scriptID)
{
    // Only a configured script that runs as root is run for a condition; an unknown or user script
    // gives no answer rather than an error.
    const auto found = config->scripts.find(scriptID);
    if (found == config->scripts.end() || found->second.runAs != ScriptRunAs::root)
        co_return std::nullopt;
    try {
        // Run without arguments and marked as a test; any exception, a time-out included, becomes
        // no answer.
        const ProcessOutput output =
            co_await runner.run(found->second, {}, std::nullopt, std::nullopt, ScriptPurpose::test);
        co_return LiveSystemProbe::conditionScriptStatus(output);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

// True when any lane is presenting a run of this workflow right now.
bool isPresentingWorkflow(const std::map<Lane, PresentingRun>& presenting, const std::string& workflowID)
{
    return std::any_of(presenting.begin(), presenting.end(),
                       [&](const auto& entry) { return entry.second.workflowID == workflowID; });
}

} // namespace

ConditionEvaluator Engine::makeEvaluator() const
{
    // The runner and the configuration are captured by value, so an evaluation keeps seeing the
    // scripts it started with even if config_ is replaced before it finishes.
    auto scriptRunner = [runner = scripts_, config = config_](std::string scriptID) {
        return runConditionScript(runner, config, std::move(scriptID));
    };
    auto probe = std::make_shared<LiveSystemProbe>(std::move(scriptRunner), currentSSIDProvider(), clock());
    return ConditionEvaluator(std::move(probe), config_->conditions);
}

asio::awaitable<bool> Engine::evaluateOffThread(ConditionEvaluator evaluator, Condition condition) const
{
    // The probe reads package databases and scans /proc; that belongs on
    // the pool. The evaluator stays in this frame, which outlives the
    // evaluation.
    co_return co_await runOnPool(evaluator.evaluate(std::move(condition)));
}

// The untagged template text always gets the en_US form; language-tagged text gets its own form
// through inLanguage in consider.
std::string Engine::formatDate(Date date)
{
    return formatDateTime(date, "en_US");
}

asio::awaitable<void> Engine::fire(TriggerKind kind, TriggerMatch match)
{
    const std::shared_ptr<const Configuration> config = config_;
    // The table is ordered by identifier already.
    std::vector<std::string> qualifying;
    // A workflow qualifies when any of its triggers is of this kind and, if a match is given,
    // passes it; with no match every trigger of the kind counts, so an app launch with a match
    // narrows to triggers naming that bundle.
    for (const auto& [workflowID, workflow] : config->workflows) {
        const bool hit = std::any_of(workflow.triggers.begin(), workflow.triggers.end(), [&](const Trigger& trigger) {
            return trigger.kind == kind && (!match || match(trigger));
        });
        if (hit)
            qualifying.push_back(workflowID);
    }
    // Nothing qualifies: no log line and no pump pass.
    if (qualifying.empty())
        co_return;
    std::string names;
    for (const std::string& workflowID : qualifying)
        names += (names.empty() ? "" : ", ") + workflowID;
    const std::string reason(rawValue(kind));
    log().log(LogLevel::debug, LogCategory::trigger, "Trigger " + reason + " → " + names);
    // Each qualifying workflow is considered in turn, each awaited before the next, and a single
    // pump pass follows them all.
    for (const std::string& workflowID : qualifying)
        co_await consider(workflowID, reason, false);
    co_await pump();
}

asio::awaitable<DaemonResponse> Engine::manualTrigger(std::string workflowID, Caller caller,
                                                      std::optional<std::string> requestID)
{
    const std::shared_ptr<const Configuration> config = config_;
    const auto found = config->workflows.find(workflowID);
    if (found == config->workflows.end())
        co_return DaemonResponse(DaemonResponse::Error{30, "Unknown workflow '" + workflowID + "'"});
    // A privileged caller may trigger any configured workflow; others only those marked
    // userTriggerable.
    if (!caller.isPrivileged() && !found->second.userTriggerable)
        co_return DaemonResponse(
            DaemonResponse::Error{20, "Workflow '" + workflowID + "' is not user-triggerable"});
    // A manual trigger passes ignoreInterval, so the gate does not hold it back for the interval.
    co_await consider(workflowID, "manual", true, std::move(requestID));
    co_await pump();
    co_return DaemonResponse(DaemonResponse::Ok{});
}

asio::awaitable<void> Engine::consider(std::string workflowID, std::string reason, bool ignoreInterval,
                                       std::optional<std::string> requestID)
{
    const Date now = clock().now();
    const std::shared_ptr<const Configuration> config = config_;
    const auto configured = config->workflows.find(workflowID);
    if (configured == config->workflows.end())
        co_return;
    const Workflow workflow = configured->second;
    // Every save of the workflow's state bumps this; whatever this
    // consideration would save is dropped once another save came first.
    const std::uint64_t generation = stateGeneration_[workflowID];
    // Compares with the generation read at the start; workflowID is a parameter of this coroutine,
    // so capturing it by reference stays valid across its awaits.
    auto unchanged = [this, &workflowID, generation] { return stateGeneration_[workflowID] == generation; };

    WorkflowState state = WorkflowLogic::reconcile(co_await storedState(workflowID), workflow);

    // Expiry takes precedence over presenting: the expired state is saved only if no other save
    // came first, and the consideration ends either way.
    if (std::optional<WorkflowState> expired = WorkflowLogic::applyExpiry(workflow, state, now)) {
        if (!unchanged())
            co_return;
        ++stateGeneration_[workflowID];
        co_await saveState(std::move(*expired));
        log().log(LogLevel::notice, LogCategory::engine, "Workflow expired", workflowID);
        co_await writeStatusReport();
        co_return;
    }

    // A run of the workflow that is queued, presenting or finishing means this consideration adds
    // nothing.
    auto busy = [this, &workflowID] {
        return queue_.containsWorkflow(workflowID) || isPresentingWorkflow(presenting_, workflowID) ||
               finishing_.contains(workflowID);
    };
    if (busy())
        co_return;
    // With no such run found, a stored queued or presenting status is treated as pending for the
    // gate and for the state saved below.
    if (state.status == WorkflowStatus::queued || state.status == WorkflowStatus::presenting)
        state.status = WorkflowStatus::pending;

    const ConditionEvaluator evaluator = makeEvaluator();
    bool eligible = true;
    // A workflow with no eligibility condition is always eligible.
    if (workflow.eligibility)
        eligible = co_await evaluateOffThread(evaluator, *workflow.eligibility);

    const GateDecision decision = WorkflowLogic::gate(workflow, state, now, eligible, ignoreInterval);
    if (!decision.shouldRun()) {
        log().log(LogLevel::debug, LogCategory::engine, "Not presenting (" + reason + "): " + *decision.skipReason,
                  workflowID);
        co_return;
    }

    // When the completion condition already holds, the workflow may finish without any dialog.
    if (workflow.completion.condition) {
        const bool holds = co_await evaluateOffThread(evaluator, *workflow.completion.condition);
        StateChange change = WorkflowLogic::applyCompletionCheck(holds, workflow, state, now);
        if (change.state.isFinished()) {
            // A run queued, presented or finished meanwhile has the say.
            if (!unchanged() || busy())
                co_return;
            ++stateGeneration_[workflowID];
            // An absent completion reason is logged as an empty string.
            const std::string completionReason = change.state.completionReason.value_or("");
            std::vector<KeptActions> lists =
                co_await keepOnCompleteLists(change.effects, workflowID, std::nullopt, requestID);
            co_await saveState(std::move(change.state));
            log().log(LogLevel::notice, LogCategory::engine, "Completed without presenting: " + completionReason,
                      workflowID);
            co_await perform(std::move(change.effects), workflow, std::move(lists));
            co_await writeStatusReport();
            co_return;
        }
    }

    // Without a dialog for the current stage nothing can be queued; this is logged as an error,
    // not skipped quietly.
    const std::optional<StageDialog> stage = WorkflowLogic::dialogForRun(workflow, state, *config, now);
    if (!stage) {
        log().log(LogLevel::error, LogCategory::engine, "Stage dialog not found", workflowID);
        co_return;
    }

    const std::optional<ConsoleUser> console = co_await consoleUser();
    std::optional<std::uint32_t> consoleUID;
    if (console)
        consoleUID = console->uid;
    // Without a console user, session values are asked for with no uid.
    const std::map<std::string, std::string> session = co_await sessionValues(consoleUID);
    TemplateTable values(session.begin(), session.end());
    values["workflow.deadline"] = workflow.deferral.deadline ? formatDate(workflow.deferral.deadline->date) : "";
    values["workflow.deferralsUsed"] = std::to_string(state.deferralsUsed);
    // Clamped at zero: a maximum of 3 with 5 used gives "0"; with no maximum the text is "∞".
    values["workflow.deferralsRemaining"] =
        workflow.deferral.maxDeferrals
            ? std::to_string(std::max<std::int64_t>(0, *workflow.deferral.maxDeferrals - state.deferralsUsed))
            : "∞";
    values["workflow.runs"] = std::to_string(state.runs);
    // A text in German gets the date and the counts as German readers write
    // them; the untagged text keeps the forms above.
    std::optional<std::int64_t> remaining;
    if (workflow.deferral.maxDeferrals)
        remaining = std::max<std::int64_t>(0, *workflow.deferral.maxDeferrals - state.deferralsUsed);
    std::optional<Date> deadline;
    if (workflow.deferral.deadline)
        deadline = workflow.deferral.deadline->date;
    // The lambda captures plain values only, so it can run off the engine thread; a localized
    // remaining count is set only when a maximum exists.
    TemplateLanguageValues inLanguage = [deadline, remaining, used = std::int64_t(state.deferralsUsed),
                                         runs = std::int64_t(state.runs)](const std::string& language) {
        TemplateTable localized;
        if (deadline)
            localized["workflow.deadline"] = formatDateTime(*deadline, language);
        localized["workflow.deferralsUsed"] = formatCount(used, language);
        if (remaining)
            localized["workflow.deferralsRemaining"] = formatCount(*remaining, language);
        localized["workflow.runs"] = formatCount(runs, language);
        return localized;
    };

    // The dialog, expanded off the engine thread and within what one
    // dialog may carry to an agent.
    auto expand = [dialog = stage->dialog, values = std::move(values),
                   inLanguage = std::move(inLanguage)]() -> std::variant<Dialog, std::string> {
        try {
            return expanding(dialog, values, TemplateBounds{}, inLanguage);
        } catch (const TemplateSizeError& error) {
            return std::string(error.what());
        }
    };
    // A dialog that grows past the template bounds comes back as the error text, is logged and is
    // not presented.
    std::variant<Dialog, std::string> expanded = co_await runBlocking(std::move(expand));
    if (const auto* failure = std::get_if<std::string>(&expanded)) {
        log().log(LogLevel::error, LogCategory::engine, "Not presenting (" + reason + "): " + *failure, workflowID);
        co_return;
    }

    // Everything above awaited: queue nothing when the state moved on, a
    // run of the workflow appeared, or the workflow left or was disabled.
    const auto current = config_->workflows.find(workflowID);
    if (!unchanged() || busy() || current == config_->workflows.end() || !current->second.enabled)
        co_return;

    // Each run gets a fresh random id; the run carries the expanded dialog, the stage number and
    // the time of this consideration.
    QueuedRun run(randomUUID(), std::move(std::get<Dialog>(expanded)), workflowID, stage->stage, std::nullopt, now,
                  std::nullopt, false, workflow.bannerFallback);
    const std::string runID = run.id;
    // Kept on disk, so that a restart of the daemon finds it queued.
    keepRun(run, std::nullopt);
    queue_.enqueue(std::move(run));
    state.status = WorkflowStatus::queued;
    // The queued status is saved under a new generation, so an older consideration still awaiting
    // drops its own save.
    ++stateGeneration_[workflowID];
    co_await saveState(std::move(state));
    log().log(LogLevel::info, LogCategory::engine,
              "Queued stage " + std::to_string(stage->stage) + " dialog '" + stage->dialog.id + "' (" + reason + ")",
              workflowID, runID);
}

} // namespace tallowick
