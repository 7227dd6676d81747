// The two read-only views of the engine: status rows and health checks.

#include "tallowickd/Engine.hpp"

#include "tallowickd/ReplyPayload.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <set>

namespace tallowick {

namespace {

// The workflows whose OnComplete list is still being carried out: saved as
// completed, they are not that yet, and say "presenting" as a workflow
// whose run's answer is being applied does.
using ListsUnderWay = std::set<std::string>;

WorkflowStatusInfo statusRow(const Workflow& workflow, std::optional<WorkflowState> state, Date now,
                             const ListsUnderWay& underWay)
{
    if (!state || state->version != workflow.version)
        state = WorkflowState(workflow.id, workflow.version);
    if (state->status == WorkflowStatus::completed && underWay.contains(workflow.id))
        state->status = WorkflowStatus::presenting;
    WorkflowStatusInfo row;
    row.workflowID = workflow.id;
    row.enabled = workflow.enabled;
    row.currentStage = WorkflowLogic::stageIndex(workflow, *state, now);
    row.maxDeferrals = workflow.deferral.maxDeferrals;
    if (workflow.deferral.deadline)
        row.deadline = workflow.deferral.deadline->date;
    row.extensionAttribute = state->extensionAttributeValue(row.maxDeferrals);
    row.state = std::move(*state);
    return row;
}

// One row per configured workflow (or the one asked for), sorted by
// identifier.
std::vector<WorkflowStatusInfo> statusRows(StateStore& states, const Configuration& config,
                                           const std::optional<std::string>& workflowID, Date now,
                                           const ListsUnderWay& underWay)
{
    std::vector<WorkflowStatusInfo> rows;
    if (workflowID) {
        if (auto found = config.workflows.find(*workflowID); found != config.workflows.end())
            rows.push_back(statusRow(found->second, states.state(found->first), now, underWay));
        return rows;
    }
    rows.reserve(config.workflows.size());
    for (const auto& [id, workflow] : config.workflows)
        rows.push_back(statusRow(workflow, states.state(id), now, underWay));
    // Byte order of UTF-8 is the order of Unicode scalar values.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.workflowID < b.workflowID; });
    return rows;
}

// The list of every workflow: their rows without histories, in identifier
// order (the map's byte order of UTF-8 is the order of Unicode scalar
// values); none once they take more than `byteLimit` in the reply, which
// is found out before more rows are built.
std::optional<std::vector<WorkflowStatusInfo>> listedRows(StateStore& states, const Configuration& config, Date now,
                                                          std::size_t byteLimit, const ListsUnderWay& underWay)
{
    std::vector<WorkflowStatusInfo> rows;
    rows.reserve(config.workflows.size());
    std::size_t bytes = 0;
    for (const auto& [id, workflow] : config.workflows) {
        WorkflowStatusInfo row = listedStatusRow(statusRow(workflow, states.state(id), now, underWay));
        // And the comma or bracket after it.
        bytes += statusReplyBytes(row) + 1;
        if (bytes > byteLimit)
            return std::nullopt;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The error saying the rows of every workflow do not fit in one reply.
DaemonResponse tooManyWorkflows(const Configuration& config, std::size_t byteLimit)
{
    constexpr std::size_t mebibyte = 1024 * 1024;
    return DaemonResponse(DaemonResponse::Error{
        1, "Too many workflows for one status reply: " + std::to_string(config.workflows.size()) +
               " (their rows take more than the " + std::to_string((byteLimit + mebibyte - 1) / mebibyte) +
               " MiB one reply carries); ask for one workflow by its ID"});
}

// The reply that lists every workflow, or the error saying they do not fit.
DaemonResponse listReply(StateStore& states, const Configuration& config, Date now, std::size_t byteLimit,
                         const ListsUnderWay& underWay)
{
    std::optional<std::vector<WorkflowStatusInfo>> rows = listedRows(states, config, now, byteLimit, underWay);
    if (rows)
        return DaemonResponse(DaemonResponse::Status{std::move(*rows)});
    return tooManyWorkflows(config, byteLimit);
}

// The same reply, encoded, written a row at a time: beside the text only
// one row and its values exist at once, however many workflows there are.
std::string listPayload(StateStore& states, const Configuration& config, Date now, std::size_t byteLimit,
                        const ListsUnderWay& underWay)
{
    std::string payload(statusReplyHead);
    std::size_t rowBytes = 0;
    for (const auto& [id, workflow] : config.workflows) {
        const std::string row = statusReplyRow(listedStatusRow(statusRow(workflow, states.state(id), now, underWay)));
        // And the comma or bracket after it.
        rowBytes += row.size() + 1;
        if (rowBytes > byteLimit)
            return replyPayload(tooManyWorkflows(config, byteLimit));
        if (payload.size() > statusReplyHead.size())
            payload += ',';
        payload += row;
    }
    return payload += statusReplyTail;
}

} // namespace

std::set<std::string> Engine::listsUnderWay() const
{
    return std::set<std::string>(listsUnderWay_.begin(), listsUnderWay_.end());
}

asio::awaitable<std::vector<WorkflowStatusInfo>> Engine::statusInfos(std::optional<std::string> workflowID)
{
    // A reload while this waits does not change the list being walked. The
    // rows are built on the pool, beside the states they read, so that
    // thousands of them do not hold up the engine.
    auto build = [states = states_, config = config_, workflowID = std::move(workflowID), now = clock().now(),
                  underWay = listsUnderWay()] { return statusRows(*states, *config, workflowID, now, underWay); };
    co_return co_await runBlocking(std::move(build));
}

asio::awaitable<DaemonResponse> Engine::statusReply(std::optional<std::string> workflowID)
{
    // One workflow's row carries its whole state, history included.
    if (workflowID) {
        std::vector<WorkflowStatusInfo> rows = co_await statusInfos(std::move(workflowID));
        co_return DaemonResponse(DaemonResponse::Status{std::move(rows)});
    }
    auto build = [states = states_, config = config_, now = clock().now(), limit = options_.statusListBytes,
                  underWay = listsUnderWay()] { return listReply(*states, *config, now, limit, underWay); };
    co_return co_await runBlocking(std::move(build));
}

namespace {

// Waits for the status list being built. Not a coroutine: GCC 12 destroys a
// lambda made inside a co_await expression twice.
asio::awaitable<SharedPayload> joinStatusList(
    std::shared_ptr<std::vector<std::function<void(SharedPayload)>>> waiting)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(SharedPayload)>(
        [waiting = std::move(waiting)](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            waiting->push_back([shared](SharedPayload payload) { std::move(*shared)(std::move(payload)); });
        },
        asio::use_awaitable);
}

} // namespace

asio::awaitable<SharedPayload> Engine::statusListReply()
{
    // The first to ask starts the build; whoever asks before it is done
    // waits for the same one.
    if (!statusListWaiters_) {
        statusListWaiters_ = std::make_shared<std::vector<std::function<void(SharedPayload)>>>();
        ++statusListBuilds_;
        auto buildAndAnswer = [](std::shared_ptr<Engine> self) -> asio::awaitable<void> {
            auto build = [states = self->states_, config = self->config_, now = self->clock().now(),
                          limit = self->options_.statusListBytes,
                          underWay = self->listsUnderWay()]() -> SharedPayload {
                return std::make_shared<const std::string>(listPayload(*states, *config, now, limit, underWay));
            };
            SharedPayload payload;
            try {
                payload = co_await runBlocking(std::move(build));
            } catch (const std::exception& error) {
                payload = std::make_shared<const std::string>(
                    replyPayload(DaemonResponse(DaemonResponse::Error{1, error.what()})));
            }
            const auto waiting = std::move(self->statusListWaiters_);
            self->statusListWaiters_.reset();
            // Each waiter resumes on its own turn of the loop, not inside
            // this coroutine.
            for (const auto& answer : *waiting)
                asio::post(self->executor(), [answer, payload] { answer(payload); });
        };
        spawn("Status list", buildAndAnswer(shared_from_this()));
    }
    SharedPayload payload = co_await joinStatusList(statusListWaiters_);
    co_return payload;
}

asio::awaitable<void> Engine::writeStatusReport()
{
    // The rows are read and the file written in one trip to the pool.
    auto write = [file = paths_.statusPlist(), states = states_, config = config_, clock = options_.platform.clock,
                  now = clock().now(), underWay = listsUnderWay()] {
        StatusReport::write(file, statusRows(*states, *config, std::nullopt, now, underWay), *config, *clock);
    };
    co_await runBlocking(std::move(write));
}

namespace {

bool usesPolicies(const Configuration& config)
{
    auto isPolicy = [](const Action& action) { return action.as<Action::JamfPolicy>() != nullptr; };
    for (const auto& [id, workflow] : config.workflows)
        if (std::any_of(workflow.onComplete.begin(), workflow.onComplete.end(), isPolicy))
            return true;
    for (const auto& [id, dialog] : config.dialogs) {
        const std::vector<Action> actions = dialog.allActions();
        if (std::any_of(actions.begin(), actions.end(), isPolicy))
            return true;
    }
    return false;
}

struct MachineChecks {
    std::optional<ConsoleUser> console;
    bool jamfExecutable = false;
    bool stateWritable = false;
};

} // namespace

asio::awaitable<std::vector<DoctorCheck>> Engine::doctor()
{
    const std::shared_ptr<const Configuration> config = config_;
    const std::string jamfPath = config->settings.jamfBinaryPath;
    auto look = [platform = options_.platform, jamfPath, state = paths_.state()] {
        MachineChecks checks;
        if (platform.consoleUser)
            checks.console = platform.consoleUser();
        checks.jamfExecutable = ScriptRunner::isExecutableFile(jamfPath);
        checks.stateWritable = ::access(state.c_str(), W_OK) == 0;
        return checks;
    };
    const MachineChecks machine = co_await runBlocking(std::move(look));

    std::vector<DoctorCheck> checks;
    checks.push_back({"Daemon", true,
                      "running as uid " + std::to_string(::getuid()) + ", version " + std::string(Identity::version)});

    std::string errors;
    for (const ConfigIssue& issue : config->issues) {
        if (issue.severity != ConfigIssue::Severity::error)
            continue;
        errors += (errors.empty() ? "" : "; ") + issue.description();
    }
    if (errors.empty())
        checks.push_back({"Configuration", true,
                          std::to_string(config->workflows.size()) + " workflows from " +
                              std::to_string(config->sources.size()) + " domain(s)"});
    else
        checks.push_back({"Configuration", false, errors});

    if (machine.console)
        checks.push_back({"Console user", true,
                          machine.console->name + " (" + std::to_string(machine.console->uid) + ")"});
    else
        checks.push_back({"Console user", true, "none (login window)"});

    if (!machine.console) {
        checks.push_back({"User agent", true, "not connected"});
    } else {
        std::shared_ptr<AgentLink> agent;
        for (const auto& [id, link] : agents_)
            if (!link->isLoginWindow() && link->hello().uid == machine.console->uid)
                agent = link;
        if (agent)
            checks.push_back({"User agent", true,
                              "connected, pid " + std::to_string(agent->hello().pid) + ", notifications " +
                                  (agent->hello().notificationsAuthorized ? "allowed" : "not allowed")});
        else
            checks.push_back({"User agent", false, "not connected"});
    }

    if (usesPolicies(*config))
        checks.push_back({"Jamf binary", machine.jamfExecutable, jamfPath});
    checks.push_back({"Queue", true,
                      std::to_string(queue_.items().size()) + " queued, " + std::to_string(presenting_.size()) +
                          " presenting"});
    checks.push_back({"State directory", machine.stateWritable, paths_.state().string()});
    co_return checks;
}

} // namespace tallowick
