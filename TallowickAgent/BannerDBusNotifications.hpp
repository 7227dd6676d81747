#pragma once

// The notification server of the session: org.freedesktop.Notifications at
// /org/freedesktop/Notifications on the session bus. Its signals are taken
// only from the connection that owns the name (QtDBus matches the sender),
// and the name losing its owner reports the server gone. Nothing here waits
// for the server: a server that hangs holds up no one.

#include "TallowickAgent/BannerNotificationServer.hpp"
#include "TallowickAgent/DesktopBuses.hpp"

#include <QDBusServiceWatcher>
#include <QObject>

#include <chrono>
#include <memory>

namespace tallowick {

class BannerDBusNotifications final : public QObject, public BannerNotificationServer {
    Q_OBJECT

public:
    // `questionLimit`: how long the server may take to tell its
    // capabilities.
    explicit BannerDBusNotifications(std::shared_ptr<DesktopBuses> buses,
                                     std::chrono::milliseconds questionLimit = std::chrono::seconds(2));
    ~BannerDBusNotifications() override;

    void setEvents(Events events) override;
    void capabilities(std::function<void(std::optional<std::vector<std::string>>)> done) override;
    void notify(const BannerNotification& notification, std::function<void(NotifyResult)> done) override;
    void close(std::uint32_t id) override;

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& actionKey);
    void onReplied(uint id, const QString& text);
    void onClosed(uint id, uint reason);
    void onOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    std::shared_ptr<DesktopBuses> buses_;
    std::chrono::milliseconds questionLimit_;
    Events events_;
    QDBusServiceWatcher watcher_;
};

} // namespace tallowick
