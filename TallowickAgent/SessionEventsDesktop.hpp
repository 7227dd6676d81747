#pragma once

// Session events of a Linux desktop:
//   - wake: logind's PrepareForSleep(false) (system bus);
//   - unlock: the LockedHint of the logind session the agent serves going
//     from true to false (the process's own session; for an agent in none,
//     the one agentLoginSession() finds), or a screensaver's
//     ActiveChanged(false) after true (session bus); a desktop may report
//     one unlock both ways;
//   - application launches: the systemd user manager's UnitNew for
//     application units ("app-…-<ID>-<n>.scope", "app-<ID>@….service"),
//     once per unit; without a user manager, a look at the user's processes
//     every 2 s, where an application is launched when its first process
//     appears (started from a desktop file or in an application unit);
//   - the Wi-Fi name: NetworkManager's active access point of the first
//     Wi-Fi device (system bus), made valid UTF-8.
// Signals are taken only from the owners of the services' names. Every
// question to a service goes out without waiting and has its own limit: a
// service that hangs holds up neither the main thread nor the watching of
// the others.

#include "TallowickAgent/DesktopBuses.hpp"
#include "TallowickAgent/SessionEvents.hpp"
#include "TallowickUI/Model/MainLoop.hpp"

#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <sys/types.h>

namespace tallowick {

class DesktopSessionEvents final : public QObject, public SessionEventSource {
    Q_OBJECT

public:
    // `sessionID`: the id of the session to watch when the process is in
    // none; by default agentLoginSession()'s. `busCallLimit`: how long each
    // bus call may take.
    DesktopSessionEvents(std::shared_ptr<DesktopBuses> buses, std::shared_ptr<MainLoop> loop,
                         std::filesystem::path procRoot = "/proc",
                         std::function<std::optional<std::string>()> sessionID = {},
                         std::chrono::milliseconds busCallLimit = std::chrono::seconds(5));
    ~DesktopSessionEvents() override;

    void start(Handlers handlers) override;
    void currentSSID(std::function<void(std::optional<std::string> name)> done) override;

    // Whether the lock of the session is followed: logind has named the
    // session and told (or failed to tell) whether it is locked now.
    bool watchesSession() const { return watchesSession_; }

    // Whether launches come from the user manager: false until it has
    // taken the subscription, and for good once it refused it or did not
    // answer in time (launches then come from /proc).
    bool watchesUnits() const { return watchesUnits_; }

    // The desktop-file IDs of the user's running applications, from /proc.
    std::set<std::string> runningApplications() const;

private Q_SLOTS:
    void onPrepareForSleep(bool starting);
    void onSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                    const QStringList& invalidated);
    void onScreenSaverActiveChanged(bool active);
    void onUnitNew(const QDBusMessage& message);
    void onUnitRemoved(const QDBusMessage& message);

private:
    // What a reading of the session's LockedHint is for: the state the
    // session starts from (no unlock), or a change the session announced
    // without its value.
    enum class LockedHintReading { startsFrom, changed };

    // Calls without waiting; `use` gets the reply or the error standing for
    // it, unless this object has gone first.
    void ask(const QDBusConnection& bus, const QDBusMessage& message,
             std::function<void(const QDBusMessage& reply)> use);
    void watchSession();
    void sessionFound(const QDBusMessage& reply);
    void readLockedHint(LockedHintReading reading);
    // A value of LockedHint the session announced.
    void lockedHintAnnounced(bool locked);
    void lockedHintIs(bool locked);
    void watchUnits();
    void subscribed(const QDBusMessage& reply);
    void scanProcesses();

    std::shared_ptr<DesktopBuses> buses_;
    std::shared_ptr<MainLoop> loop_;
    std::filesystem::path procRoot_;
    std::function<std::optional<std::string>()> sessionID_;
    std::chrono::milliseconds busCallLimit_;
    Handlers handlers_;
    QString sessionPath_;
    bool locked_ = false;
    // Each reading of LockedHint has a number. Its answer is taken unless a
    // later reading's answer was, or the session announced a value since it
    // was asked: an answer to an older question never undoes a newer state,
    // and answers that come in order are each taken (a lock seen by one
    // reading and the unlock by the next is an unlock).
    std::uint64_t lockedHintReadings_ = 0;  // the latest reading asked
    std::uint64_t lockedHintTaken_ = 0;     // the latest reading whose answer was taken
    std::uint64_t lockedHintOutdated_ = 0;  // readings up to this one are older than an announced value
    bool screenSaverActive_ = false;
    bool watchesSession_ = false;
    bool watchesUnits_ = false;
    std::set<std::string> units_;
    std::optional<std::set<std::string>> running_;  // none before the first look
    std::unique_ptr<MainLoop::Timer> scanTimer_;
};

} // namespace tallowick
