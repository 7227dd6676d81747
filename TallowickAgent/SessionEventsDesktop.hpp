#pragma once

// Session events of a Linux desktop:
//   - wake: logind's PrepareForSleep(false) (system bus);
//   - unlock: the own logind session's LockedHint going from true to false,
//     or a screensaver's ActiveChanged(false) after true (session bus);
//     a desktop may report one unlock both ways;
//   - application launches: the systemd user manager's UnitNew for
//     application units ("app-…-<ID>-<n>.scope", "app-<ID>@….service"),
//     once per unit; without a user manager, a look at the user's processes
//     every 2 s, where an application is launched when its first process
//     appears (started from a desktop file or in an application unit);
//   - the Wi-Fi name: NetworkManager's active access point of the first
//     Wi-Fi device (system bus), made valid UTF-8.
// Signals are taken only from the owners of the services' names.

#include "TallowickAgent/DesktopBuses.hpp"
#include "TallowickAgent/SessionEvents.hpp"
#include "TallowickUI/Model/MainLoop.hpp"

#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <sys/types.h>

namespace tallowick {

class DesktopSessionEvents final : public QObject, public SessionEventSource {
    Q_OBJECT

public:
    DesktopSessionEvents(std::shared_ptr<DesktopBuses> buses, std::shared_ptr<MainLoop> loop,
                         std::filesystem::path procRoot = "/proc");
    ~DesktopSessionEvents() override;

    void start(Handlers handlers) override;
    std::optional<std::string> currentSSID() override;

    // Whether launches come from the user manager (else from /proc).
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
    void watchSession();
    void watchUnits();
    void scanProcesses();
    std::optional<bool> readLockedHint() const;
    void lockedHintIs(bool locked);

    std::shared_ptr<DesktopBuses> buses_;
    std::shared_ptr<MainLoop> loop_;
    std::filesystem::path procRoot_;
    Handlers handlers_;
    QString sessionPath_;
    bool locked_ = false;
    bool screenSaverActive_ = false;
    bool watchesUnits_ = false;
    std::set<std::string> units_;
    std::optional<std::set<std::string>> running_;  // none before the first look
    std::unique_ptr<MainLoop::Timer> scanTimer_;
};

} // namespace tallowick
