#pragma once

// Root scripts and policy runs as units of their own. Under systemd the
// daemon runs no program of the administrator's as its own child: each
// goes to the helper tallowick-run in a transient service that systemd
// starts, "tallowick-script-<UUID>.service" or "tallowick-policy-<UUID>.service",
// outside the daemon's unit. Stopping, restarting or upgrading the daemon,
// or its crash, ends none of them, and no pipe of the daemon's holds their
// output. The run's folder (System/DetachedRun.hpp), named after the unit,
// holds its request and, once it has ended, its result: the daemon that
// started it awaits the helper's end (a pidfd: the daemon's loop is free
// meanwhile), and a daemon started later finds the folder and does the same
// (adopt).
//
// A unit that systemd started is the run, once: however its start job
// ended (a program that fails within moments of its start fails the job
// too), its end is read from the unit and its result. Programs run as the
// daemon's children only where no systemd manages the machine (development
// mode, tests, containers without it), never inside the daemon's sandbox:
// where systemd runs but cannot be reached, or refuses the unit, the run
// fails with that reason and nothing has run.
//
//     auto units = std::make_shared<ScriptUnits>(ScriptUnits::Options{paths.units(), helper});
//     units->adopt(executor, log);                // at start, before anything runs
//     std::filesystem::path folder = units->prepare(DetachedRunRequest::Kind::script);
//     ProcessOutput out = co_await units->run(folder, request, log);

#include "tallowickd/SystemdManager.hpp"

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/System/DetachedRun.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tallowick {

// A unit whose helper ended without recording how its program ended (the
// unit was stopped from outside and its program would not stop, say).
class ScriptUnitError : public Error {
public:
    using Error::Error;
};

// systemd could not be reached, or would not start the unit, and the
// program did not run.
class ScriptUnitStartError : public Error {
public:
    using Error::Error;
};

class ScriptUnits : public std::enable_shared_from_this<ScriptUnits> {
public:
    struct Options {
        // Where the runs' folders live; root's alone (made 0700).
        std::filesystem::path folder;
        // The helper that each unit starts.
        std::filesystem::path helper;
        SystemdAddress systemd;
    };

    explicit ScriptUnits(Options options);

    // Whether this machine runs systemd, and so whether to run units.
    static bool available() { return SystemdManager::booted(); }

    // A new run's folder, private to root; its name is the unit's. Throws
    // the file system's error.
    std::filesystem::path prepare(DetachedRunRequest::Kind kind) const;

    // Writes the request into the run's folder, starts its unit and waits
    // for its end; then removes the folder and returns how the program
    // ended. Throws ProcessRunnerError when the program could not start,
    // ScriptUnitStartError when its unit could not (nothing ran), and
    // ScriptUnitError when the unit ended without a result.
    asio::awaitable<ProcessOutput> run(std::filesystem::path folder, DetachedRunRequest request, Log* log) const;

    // The runs an earlier daemon left, found at start: the end of each is
    // logged as the daemon that started it would have logged it, once it
    // has ended (at once for those that ended while no daemon ran), and its
    // folder removed. Policies among them keep the policy lock busy until
    // they have ended (policyRunning).
    void adopt(asio::any_io_executor executor, Log& log);

    // Whether a policy run of an earlier daemon is still running.
    bool policyRunning() const { return adoptedPolicies_->load() > 0; }
    // Whether a run of an earlier daemon that carries this run and workflow
    // (none: without) is still followed, so that what came after it in its
    // list waits for its end.
    bool adoptedRunning(const std::optional<std::string>& runID,
                        const std::optional<std::string>& workflowID) const;
    // Resumes, on the awaiting side's executor, once no run of an earlier
    // daemon with this run and workflow is followed any more: at once when
    // none is; else woken by the end of the last of them.
    asio::awaitable<void> adoptedEnd(std::optional<std::string> runID, std::optional<std::string> workflowID) const;

    const Options& options() const { return options_; }

private:
    Options options_;
    std::shared_ptr<std::atomic<int>> adoptedPolicies_ = std::make_shared<std::atomic<int>>(0);
    // The labels of the adopted runs still followed, and who waits for the
    // end of those of a label; the follower may run on another thread than
    // the one that asks.
    using Label = std::pair<std::optional<std::string>, std::optional<std::string>>;
    struct Followed {
        std::mutex lock;
        std::multiset<Label> runs;
        std::multimap<Label, std::function<void()>> waiters;
        // Forgets one run of the label; wakes its waiters when it was the last.
        void ended(const Label& label);
    };
    std::shared_ptr<Followed> followed_ = std::make_shared<Followed>();
};

} // namespace tallowick
