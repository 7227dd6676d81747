#include "tallowickd/ScriptUnits.hpp"

#include "tallowickd/ScriptRunner.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/Spawn.hpp"
#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace tallowick {

namespace {

constexpr std::string_view scriptPrefix = "tallowick-script-";
constexpr std::string_view policyPrefix = "tallowick-policy-";
constexpr std::string_view unitSuffix = ".service";
// The helper keeps the run's time limit itself; systemd's own limit only
// ends a helper that hangs.
constexpr double runtimeMargin = 60;
constexpr double longestRuntime = 10.0 * 365 * 86400;
// systemd's own default time for a service to stop.
constexpr double stopSeconds = 90;

std::chrono::microseconds unitMicroseconds(double seconds)
{
    return std::chrono::microseconds(static_cast<std::int64_t>(std::clamp(seconds, 0.0, longestRuntime) * 1e6));
}

double delaySeconds(std::chrono::nanoseconds duration)
{
    return std::chrono::duration<double>(duration).count();
}

std::string runDescription(const DetachedRunRequest::Label& label)
{
    return label.kind == DetachedRunRequest::Kind::policy ? "Tallowick policy event '" + label.name + "'"
                                                          : "Tallowick root script '" + label.name + "'";
}

// Removes a run's folder when the run is over, however it ends.
struct RemoveRunFolder {
    std::filesystem::path folder;
    ~RemoveRunFolder()
    {
        std::error_code ignored;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ignored);
    }
};

// Waits until the process behind the descriptor has ended.
asio::awaitable<void> pidfdReadable(UniqueFd pidfd)
{
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, pidfd.release());
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

// Waits for the end of the unit's helper, process `pid` (0: it ended
// already). The id is only trusted once a pidfd holds it and the manager
// still names it afterwards: then the pidfd is the helper's, even had the
// id been taken by another process in between.
asio::awaitable<void> detachedHelperEnd(SystemdAddress manager, std::string unit, pid_t pid)
{
    if (pid <= 0)
        co_return;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd)
        co_return;
    auto ask = [manager, unit] { return SystemdManager::mainProcess(manager, unit); };
    try {
        if (co_await runBlocking(std::move(ask)) != pid)
            co_return;
    } catch (const SystemdManagerError&) {
        // The pidfd was opened moments after the manager named the process;
        // it is waited for as it is.
    }
    // Made apart from the co_await: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto ended = pidfdReadable(std::move(pidfd));
    co_await std::move(ended);
}

} // namespace

ScriptUnits::ScriptUnits(Options options) : options_(std::move(options)) {}

std::filesystem::path ScriptUnits::prepare(DetachedRunRequest::Kind kind) const
{
    if (::mkdir(options_.folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "Cannot create " + options_.folder.string());
    const std::string_view prefix = kind == DetachedRunRequest::Kind::policy ? policyPrefix : scriptPrefix;
    const std::filesystem::path folder =
        options_.folder / (std::string(prefix) + randomUUID() + std::string(unitSuffix));
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create " + folder.string());
    return folder;
}

asio::awaitable<ProcessOutput> ScriptUnits::run(std::filesystem::path folder, DetachedRunRequest request,
                                                Log* log) const
{
    const RemoveRunFolder removeAtEnd{folder};
    DetachedRun::writeRequest(folder, request);
    TransientService service;
    service.name = folder.filename().string();
    service.description = runDescription(request.label);
    service.command = {options_.helper.string(), folder.string()};
    const double delays = delaySeconds(request.timing.killDelay) + delaySeconds(request.timing.drainDelay);
    service.runtimeMax = unitMicroseconds(request.timeout + delays + runtimeMargin);
    // Stopped from outside (at shutdown, say), the program gets the time
    // any service gets, at least a run's kill delay, and the helper the
    // time to record its end: a package manager's run may need it.
    service.stopTimeout = unitMicroseconds(std::max(delays + 2, stopSeconds));
    // A script that says "no" (a condition's) or fails is no failed unit:
    // its status is the run's result, which the daemon logs.
    service.anyExitStatusSucceeds = true;

    // A unit that systemd started is the run, whatever its start job
    // says: its end is read from the unit and its result, and the program
    // is never started a second time here.
    std::optional<pid_t> helper;
    std::string failure;
    auto start = [manager = options_.systemd, service] {
        return SystemdManager::startTransientService(manager, service);
    };
    try {
        helper = co_await runBlocking(std::move(start));
    } catch (const SystemdManagerError& error) {
        failure = error.what();
    }
    if (!helper) {
        // Refused, or its job's end lost: the unit may run all the same.
        auto ask = [manager = options_.systemd, unit = service.name] {
            return SystemdManager::mainProcess(manager, unit);
        };
        try {
            if (const pid_t running = co_await runBlocking(std::move(ask)); running > 0)
                helper = running;
        } catch (const SystemdManagerError&) {
            // Not reachable at all: what it said first is the reason.
        }
        if (!helper && DetachedRun::readResult(folder))
            helper = 0;
        if (!helper)
            throw ScriptUnitStartError(runDescription(request.label) + " did not run: ", failure);
    }
    auto ended = detachedHelperEnd(options_.systemd, service.name, *helper);
    co_await std::move(ended);
    std::optional<DetachedRunResult> result = DetachedRun::readResult(folder);
    if (!result)
        throw ScriptUnitError(service.name + " ended without recording how its program ended",
                              " (the unit was stopped, or its helper could not start)");
    if (!result->output)
        throw ProcessRunnerError::launchFailed(result->launchFailure);
    co_return std::move(*result->output);
}

bool ScriptUnits::adoptedRunning(const std::optional<std::string>& runID,
                                 const std::optional<std::string>& workflowID) const
{
    std::lock_guard hold(followed_->lock);
    return followed_->runs.contains({runID, workflowID});
}

void ScriptUnits::Followed::ended(const Label& label)
{
    std::vector<std::function<void()>> waking;
    {
        std::lock_guard hold(lock);
        if (const auto found = runs.find(label); found != runs.end())
            runs.erase(found);
        if (runs.contains(label))
            return;
        auto [first, last] = waiters.equal_range(label);
        for (auto it = first; it != last; ++it)
            waking.push_back(std::move(it->second));
        waiters.erase(first, last);
    }
    for (std::function<void()>& wake : waking)
        wake();
}

asio::awaitable<void> ScriptUnits::adoptedEnd(std::optional<std::string> runID,
                                              std::optional<std::string> workflowID) const
{
    // Not itself a coroutine: GCC 12 destroys lambdas held in coroutine
    // frames twice.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [followed = followed_, label = Label{std::move(runID), std::move(workflowID)}](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // Posted, so that the waiter goes on on its own executor and
            // never inside the follower that ended the run.
            auto wake = [shared] {
                auto executor = asio::get_associated_executor(*shared);
                asio::post(executor, std::move(*shared));
            };
            {
                std::lock_guard hold(followed->lock);
                if (followed->runs.contains(label)) {
                    followed->waiters.emplace(label, std::move(wake));
                    return;
                }
            }
            wake();
        },
        asio::use_awaitable);
}

void ScriptUnits::adopt(asio::any_io_executor executor, Log& log)
{
    std::vector<std::filesystem::path> folders;
    std::error_code error;
    for (std::filesystem::directory_iterator it(options_.folder, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if ((name.starts_with(scriptPrefix) || name.starts_with(policyPrefix)) && name.ends_with(unitSuffix))
            folders.push_back(it->path());
    }
    std::sort(folders.begin(), folders.end());

    auto await = [](std::shared_ptr<ScriptUnits> self, std::filesystem::path folder, DetachedRunRequest request,
                    Log* log) -> asio::awaitable<void> {
        RemoveRunFolder removeAtEnd{folder};
        struct Release {
            std::shared_ptr<std::atomic<int>> policies;
            bool counted;
            std::shared_ptr<Followed> followed;
            Label label;
            ~Release()
            {
                if (counted)
                    policies->fetch_sub(1);
                followed->ended(label);
            }
        } release{self->adoptedPolicies_, request.label.kind == DetachedRunRequest::Kind::policy, self->followed_,
                  {request.label.runID, request.label.workflowID}};

        const std::string unit = folder.filename().string();
        std::optional<DetachedRunResult> result = DetachedRun::readResult(folder);
        if (!result) {
            auto ask = [manager = self->options_.systemd, unit] { return SystemdManager::mainProcess(manager, unit); };
            pid_t helper = 0;
            try {
                helper = co_await runBlocking(std::move(ask));
            } catch (const SystemdManagerError& error) {
                // It may still run: its folder stays for the next start.
                log->log(LogLevel::error, LogCategory::action,
                         "Cannot follow " + runDescription(request.label) + " (" + unit + "): " + error.what() +
                             "; the next start of the daemon looks for it again",
                         request.label.workflowID, request.label.runID);
                removeAtEnd.folder.clear();
                co_return;
            }
            if (helper > 0) {
                log->log(LogLevel::info, LogCategory::action,
                         "Waiting for " + runDescription(request.label) + ", started before the daemon restarted (" +
                             unit + ")",
                         request.label.workflowID, request.label.runID);
                auto ended = detachedHelperEnd(self->options_.systemd, unit, helper);
                co_await std::move(ended);
            }
            result = DetachedRun::readResult(folder);
        }
        ScriptRunner::logDetachedEnd(*log, request.label, result);
    };

    for (const std::filesystem::path& folder : folders) {
        std::optional<DetachedRunRequest> request = DetachedRun::readRequest(folder);
        if (!request) {
            log.log(LogLevel::error, LogCategory::action, "Removing " + folder.string() + ": no run the daemon can read");
            std::filesystem::remove_all(folder, error);
            continue;
        }
        if (request->label.kind == DetachedRunRequest::Kind::policy)
            adoptedPolicies_->fetch_add(1);
        {
            std::lock_guard hold(followed_->lock);
            followed_->runs.emplace(request->label.runID, request->label.workflowID);
        }
        auto following = await(shared_from_this(), folder, std::move(*request), &log);
        spawnLogged(executor, "Following " + folder.filename().string(), std::move(following), LogCategory::action,
                    &log);
    }
}

} // namespace tallowick
