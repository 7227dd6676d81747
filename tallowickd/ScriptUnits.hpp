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
// Where systemd cannot be asked (a machine without it, a failure of the
// manager), a run falls back to a child of the daemon, as in development
// mode, and the log says so.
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
#include <memory>

namespace tallowick {

// A unit whose helper ended without recording how its program ended (the
// unit was stopped from outside and its program would not stop, say).
class ScriptUnitError : public Error {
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
    // ended. Throws ProcessRunnerError when the program could not start.
    // A start that systemd refuses is logged, and the program runs as the
    // daemon's child instead.
    asio::awaitable<ProcessOutput> run(std::filesystem::path folder, DetachedRunRequest request, Log* log) const;

    // The runs an earlier daemon left, found at start: the end of each is
    // logged as the daemon that started it would have logged it, once it
    // has ended (at once for those that ended while no daemon ran), and its
    // folder removed. Policies among them keep the policy lock busy until
    // they have ended (policyRunning).
    void adopt(asio::any_io_executor executor, Log& log);

    // Whether a policy run of an earlier daemon is still running.
    bool policyRunning() const { return adoptedPolicies_->load() > 0; }

    const Options& options() const { return options_; }

private:
    Options options_;
    std::shared_ptr<std::atomic<int>> adoptedPolicies_ = std::make_shared<std::atomic<int>>(0);
};

} // namespace tallowick
