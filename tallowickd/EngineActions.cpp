// The daemon's share of a pressed button's actions, workflow effects, and
// the lock that keeps device-management policies one at a time.

#include "tallowickd/Engine.hpp"

#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/Workflow/Template.hpp"

#include <cctype>
#include <type_traits>

namespace tallowick {

namespace {

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\'': out += "\\'"; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

std::string written(bool value) { return value ? "true" : "false"; }
std::string written(std::int64_t value) { return std::to_string(value); }
std::string written(const std::string& value) { return quoted(value); }
std::string written(const std::optional<std::string>& value)
{
    return value ? "Optional(" + quoted(*value) + ")" : "nil";
}
template <class T>
std::string written(const std::vector<T>& values)
{
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? ", " : "") + written(values[i]);
    return out + "]";
}

struct Parameter {
    const char* name;
    std::string value;
};

std::string withParameters(const char* caseName, std::initializer_list<Parameter> parameters)
{
    std::string out = std::string(caseName) + "(";
    bool first = true;
    for (const Parameter& parameter : parameters) {
        out += (first ? "" : ", ") + std::string(parameter.name) + ": " + parameter.value;
        first = false;
    }
    return out + ")";
}

std::string unnamed(const char* caseName, const std::string& text)
{
    return std::string(caseName) + "(" + quoted(text) + ")";
}

// A button's other actions only change the state, which was not saved
// yet, and are carried out again: what is said to follow names its root
// scripts and policies alone.
const Engine::CutShort buttonCutShort{"the button's action", "starting", "not started", true};

} // namespace

std::string actionText(const Action& action)
{
    return std::visit(
        [](const auto& kind) -> std::string {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, Action::OpenURL>)
                return unnamed("openURL", kind.url);
            else if constexpr (std::is_same_v<K, Action::OpenSettings>)
                return unnamed("openSettings", kind.pane);
            else if constexpr (std::is_same_v<K, Action::OpenApp>)
                return withParameters("openApp", {{"bundleID", written(kind.bundleID)},
                                                  {"path", written(kind.path)},
                                                  {"arguments", written(kind.arguments)}});
            else if constexpr (std::is_same_v<K, Action::OpenFile>)
                return unnamed("openFile", kind.path);
            else if constexpr (std::is_same_v<K, Action::RunScript>)
                return withParameters("runScript", {{"id", written(kind.id)}});
            else if constexpr (std::is_same_v<K, Action::JamfPolicy>)
                return withParameters("jamfPolicy", {{"event", written(kind.event)}});
            else if constexpr (std::is_same_v<K, Action::Deferral>)
                return withParameters("deferral", {{"options", written(kind.options)}});
            else if constexpr (std::is_same_v<K, Action::Restart>)
                return withParameters("restart", {{"confirm", written(kind.confirm)}});
            else if constexpr (std::is_same_v<K, Action::Logout>)
                return withParameters("logout", {{"confirm", written(kind.confirm)}});
            else if constexpr (std::is_same_v<K, Action::Shutdown>)
                return withParameters("shutdown", {{"confirm", written(kind.confirm)}});
            else if constexpr (std::is_same_v<K, Action::CopyToClipboard>)
                return unnamed("copyToClipboard", kind.text);
            else if constexpr (std::is_same_v<K, Action::SetState>)
                return withParameters("setState", {{"key", written(kind.key)}, {"value", written(kind.value)}});
            else
                return "completeWorkflow";
        },
        action.kind);
}

asio::awaitable<std::vector<WorkflowEffect>> Engine::runButtonActions(DialogButton button, QueuedRun run,
                                                                      RunResult result, WorkflowState& state,
                                                                      std::optional<Workflow> workflow)
{
    // Root scripts and policies: every workflow run; a one-off run only
    // when root (or, in development mode, anybody allowed to queue it)
    // queued it.
    bool mayActAsRoot = run.workflowID.has_value();
    if (const auto owner = runOwners_.find(run.id); !mayActAsRoot && owner != runOwners_.end())
        mayActAsRoot = owner->second == 0 || Identity::isDevMode();

    // A restart cut the button short while one of its root scripts or
    // policies ran: those before it and it are not started again; the rest
    // is, once it has ended. The button's other actions only change the
    // state, which was not saved yet, and are carried out again.
    std::optional<KeptRun::StartedAction> resumed;
    if (const auto found = actingRuns_.find(run.id); found != actingRuns_.end()) {
        resumed = found->second;
        actingRuns_.erase(found);
    }
    const bool asChild = !scripts_.units;
    // Whether a root script or policy may start at `position`, noting on
    // disk that it does.
    auto mayStart = [&](std::size_t position) -> asio::awaitable<bool> {
        if (resumed && position <= resumed->position) {
            if (position == resumed->position)
                (void)co_await goOnAfter(button.actions, position, resumed->asChild, buttonCutShort, run.id,
                                         run.workflowID);
            co_return false;
        }
        // Lost with a child of the daemon: what came after it may rest on it.
        if (resumed && resumed->asChild)
            co_return false;
        // Unmarked, a restart would start it a second time.
        const std::string failure = co_await keepAnswer(run.id, KeptRun::Phase::acting,
                                                        withoutSecrets(result, run.dialog),
                                                        KeptRun::StartedAction{position, asChild});
        if (!failure.empty())
            log().log(LogLevel::error, LogCategory::engine,
                      "The button's action " + actionText(button.actions[position]) +
                          " is not started: that it starts could not be kept on disk (" + failure + ")",
                      run.workflowID, run.id);
        co_return failure.empty();
    };

    std::vector<WorkflowEffect> effects;
    for (std::size_t position = 0; position < button.actions.size(); ++position) {
        const Action& action = button.actions[position];
        if (const auto* runScript = action.as<Action::RunScript>()) {
            // Read anew: the configuration may change between two actions.
            const std::shared_ptr<const Configuration> config = config_;
            const auto script = config->scripts.find(runScript->id);
            if (!mayActAsRoot || script == config->scripts.end() || script->second.runAs != ScriptRunAs::root)
                continue;
            const Script found = script->second;
            if (!co_await mayStart(position))
                continue;
            try {
                (void)co_await scripts_.run(found, scriptEnvironment(result, run.dialog), run.id, run.workflowID);
            } catch (const std::exception&) {
                // Refused or not started: the runner's problem, not the run's.
            }
        } else if (const auto* policy = action.as<Action::JamfPolicy>()) {
            const std::string event = policy->event;
            if (mayActAsRoot && co_await mayStart(position))
                (void)co_await runPolicyLocked(event, run.id, run.workflowID);
        } else if (const auto* setState = action.as<Action::SetState>()) {
            const TemplateTable table = templateContext(scriptEnvironment(result, run.dialog));
            state.custom[setState->key] = Template::expand(setState->value, table);
        } else if (action.as<Action::CompleteWorkflow>()) {
            if (!workflow || state.isFinished())
                continue;
            StateChange change = WorkflowLogic::forceComplete(*workflow, state, "button action", clock().now());
            state = std::move(change.state);
            effects.insert(effects.end(), change.effects.begin(), change.effects.end());
        }
    }
    co_return effects;
}

asio::awaitable<std::optional<std::string>> Engine::goOnAfter(std::vector<Action> actions, std::size_t started,
                                                            bool asChild, CutShort wording,
                                                            std::optional<std::string> runID,
                                                            std::optional<std::string> workflowID)
{
    std::string rest;
    for (std::size_t i = started + 1; i < actions.size(); ++i)
        if (!wording.rootWorkOnly || startsRootWork({actions[i]}))
            rest += (rest.empty() ? "" : ", ") + actionText(actions[i]);
    const std::string during = wording.action + " " + actionText(actions[started]);
    // A child of the daemon ended with it: what came after it does not go
    // on, since it may rest on what that action did.
    if (asChild) {
        std::string line = "The daemon stopped while " + during + " ran as its child, which ended with it" +
                           (rest.empty() ? std::string() : "; " + wording.notGoingOn + ": " + rest);
        log().log(LogLevel::error, LogCategory::engine, line, workflowID, runID);
        co_return line;
    }
    // In a unit of its own it outlived the daemon: the rest waits for its
    // end, which the adopting side logs.
    co_await scripts_.adoptedRunEnd(runID, workflowID);
    if (!rest.empty()) {
        std::string line = during + " ran while the daemon restarted; " + wording.goingOn +
                           " the actions after it: " + rest;
        line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
        log().log(LogLevel::notice, LogCategory::engine, std::move(line), workflowID, runID);
    }
    co_return std::nullopt;
}

asio::awaitable<std::vector<KeptActions>> Engine::keepOnCompleteLists(std::vector<WorkflowEffect> effects,
                                                                      std::string workflowID,
                                                                      std::optional<std::string> runID,
                                                                      std::optional<std::string> requestID)
{
    std::vector<KeptActions> lists;
    for (WorkflowEffect& effect : effects) {
        if (effect.kind != WorkflowEffect::Kind::runActions)
            continue;
        KeptActions list;
        // Only a list that starts root scripts or policies is kept: the rest
        // of an OnComplete list is only noted, and noting it again is
        // harmless.
        if (startsRootWork(effect.actions))
            list.id = randomUUID();
        list.workflowID = workflowID;
        list.runID = runID;
        list.requestID = requestID;
        list.actions = std::move(effect.actions);
        list.asChildren = !scripts_.units;
        list.bootSession = bootSession_;
        if (!list.id.empty()) {
            listsUnderWay_.insert(list.workflowID);
            co_await keepActions(list);
        }
        lists.push_back(std::move(list));
    }
    co_return lists;
}

asio::awaitable<void> Engine::perform(std::vector<WorkflowEffect> effects, Workflow workflow,
                                      std::vector<KeptActions> lists)
{
    std::size_t next = 0;
    for (WorkflowEffect& effect : effects) {
        switch (effect.kind) {
        case WorkflowEffect::Kind::runActions:
            if (next < lists.size())
                co_await carryOut(std::move(lists[next++]), 0);
            break;
        case WorkflowEffect::Kind::checkCompletion:
            co_await checkCompletionOf(workflow);
            break;
        case WorkflowEffect::Kind::writeStatus:
            // The callers rewrite the report once everything is done.
            break;
        }
    }
}

asio::awaitable<void> Engine::carryOut(KeptActions list, std::size_t from)
{
    const bool kept = !list.id.empty();
    for (std::size_t index = from; index < list.actions.size(); ++index) {
        const Action& action = list.actions[index];
        if (const auto* runScript = action.as<Action::RunScript>()) {
            // Read anew: the configuration may change between two actions.
            const std::shared_ptr<const Configuration> config = config_;
            const auto script = config->scripts.find(runScript->id);
            if (script == config->scripts.end() || script->second.runAs != ScriptRunAs::root)
                continue;
            const Script found = script->second;
            list.started = index;
            if (kept)
                co_await keepActions(list);
            try {
                // No run environment: what the workflow's completion runs is
                // not about any one answer.
                (void)co_await scripts_.run(found, {}, list.runID, list.workflowID);
            } catch (const std::exception&) {
                // Refused or not started: the runner's problem, not the run's.
            }
        } else if (const auto* policy = action.as<Action::JamfPolicy>()) {
            const std::string event = policy->event;
            list.started = index;
            if (kept)
                co_await keepActions(list);
            (void)co_await runPolicyLocked(event, list.runID, list.workflowID);
        } else {
            log().log(LogLevel::notice, LogCategory::action,
                      "OnComplete action " + actionText(action) + " is not supported in the daemon", list.workflowID);
        }
    }
    log().log(LogLevel::notice, LogCategory::engine, "Workflow completed", list.workflowID, list.runID);
    if (kept)
        listEnded(list);
}

void Engine::listEnded(const KeptActions& list)
{
    actionLists_->forget(list.id);
    if (const auto found = listsUnderWay_.find(list.workflowID); found != listsUnderWay_.end())
        listsUnderWay_.erase(found);
}

asio::awaitable<void> Engine::keepActions(KeptActions list)
{
    const std::string failure = co_await actionLists_->write(list.id, encodeKeptActions(list));
    if (!failure.empty())
        log().log(LogLevel::error, LogCategory::engine, "OnComplete actions not kept across restarts: " + failure,
                  list.workflowID, list.runID);
}

asio::awaitable<std::int32_t> Engine::runPolicyLocked(std::string event, std::optional<std::string> runID,
                                                      std::optional<std::string> workflowID)
{
    // Whoever checks first after the flag clears takes it; no queue. A
    // policy an earlier daemon started, still running in its unit, holds
    // the lock until it ends.
    while (jamfBusy_ || scripts_.adoptedPolicyRunning())
        co_await clock().sleep(2);
    jamfBusy_ = true;
    struct Release {
        bool& busy;
        ~Release() { busy = false; }
    } release{jamfBusy_};
    const std::string jamfBinary = config_->settings.jamfBinaryPath;
    co_return co_await scripts_.jamfPolicy(std::move(event), jamfBinary, std::move(runID), std::move(workflowID));
}

} // namespace tallowick
