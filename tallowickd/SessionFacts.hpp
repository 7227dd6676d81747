#pragma once

// What the engine asks about the machine for nearly every request: who is
// at the console (with that user's entry in the user database) and the
// machine's values for dialog templates (computer name, OS version, serial).
// Read afresh, they cost a trip to the blocking pool and a handful of files
// per request (logind's seat and session records, /etc/passwd,
// machine-info, os-release, debian_version, the DMI serial). Instead they
// are read once and again only when a watch says they may have changed:
//   - logind's records of seats and sessions (/run/systemd/seats and
//     /run/systemd/sessions): the console user;
//   - /etc: passwd, machine-info, os-release, debian_version, hostname (a
//     point release rewrites debian_version with os-release).
// Where logind's records cannot be watched (no logind), the console user is
// not kept here: callers read it themselves, each time, as before.
//
// The snapshot may be read from any thread. Refreshes run on the blocking
// pool one at a time; a change reported during one reads once more after
// it, so the last reading is never older than the last change.
//
//     auto facts = SessionFacts::start(executor);
//     if (facts->watchesConsole()) console = facts->consoleUser();

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Platform/FileChangeMonitor.hpp"
#include "TallowickKit/Workflow/SessionInfo.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tallowick {

class SessionFacts : public std::enable_shared_from_this<SessionFacts> {
public:
    // Where the facts come from; tests point them into a fixture tree.
    // logind's records are watched there but read through sd-login, which
    // knows only /run/systemd.
    struct Sources {
        std::string logindRecords = "/run/systemd";
        MachineRoots roots = MachineRoots::live();
        Log* log = nullptr;  // default: Log::shared()
    };

    // Starts the watches, then reads everything once (blocking the caller
    // for that read). Later refreshes run on the executor's side of the
    // pool.
    static std::shared_ptr<SessionFacts> start(asio::any_io_executor executor, Sources sources);
    static std::shared_ptr<SessionFacts> start(asio::any_io_executor executor) { return start(std::move(executor), Sources{}); }

    SessionFacts(const SessionFacts&) = delete;
    SessionFacts& operator=(const SessionFacts&) = delete;

    // Whether the console user is kept current here.
    bool watchesConsole() const { return consoleMonitor_ != nullptr; }
    // The console user as last read; meaningful only when watchesConsole().
    std::optional<ConsoleUser> consoleUser() const;
    // Called on the executor after a refresh found another console user.
    // Set once, before anything can change.
    void whenConsoleChanges(std::function<void()> changed) { consoleChanged_ = std::move(changed); }
    // The template values for the console user (or without a user), when
    // everything they need is kept here; none otherwise (another user, or
    // the console not watched): read them afresh then.
    std::optional<std::map<std::string, std::string>> templateContext(std::optional<std::uint32_t> uid) const;

private:
    struct Snapshot {
        std::optional<ConsoleUser> console;
        std::optional<UserEntry> consoleEntry;
        MachineValues machine;
    };

    SessionFacts(asio::any_io_executor executor, Sources sources);
    static Snapshot read(const Sources& sources, bool withConsole);
    void changed();
    asio::awaitable<void> refreshUntilSettled();
    Log& log() const;

    const asio::any_io_executor executor_;
    const Sources sources_;
    std::unique_ptr<FileChangeMonitor> consoleMonitor_;
    std::unique_ptr<FileChangeMonitor> machineMonitor_;
    mutable std::mutex lock_;
    Snapshot snapshot_;  // guarded by lock_
    // On the executor only.
    bool refreshing_ = false;
    bool again_ = false;
    std::function<void()> consoleChanged_;
};

} // namespace tallowick
