#pragma once

// The notification server of the session: org.freedesktop.Notifications at
// /org/freedesktop/Notifications on the session bus. Its signals are taken
// only from the connection that owns the name (QtDBus matches the sender),
// and the name losing its owner reports the server gone.

#include "TallowickAgent/BannerNotificationServer.hpp"
#include "TallowickAgent/DesktopBuses.hpp"

#include <QDBusServiceWatcher>
#include <QObject>

#include <memory>

namespace tallowick {

class BannerDBusNotifications final : public QObject, public BannerNotificationServer {
    Q_OBJECT

public:
    explicit BannerDBusNotifications(std::shared_ptr<DesktopBuses> buses);
    ~BannerDBusNotifications() override;

    void setEvents(Events events) override;
    std::optional<std::vector<std::string>> capabilities() override;
    void notify(const BannerNotification& notification, std::function<void(NotifyResult)> done) override;
    void close(std::uint32_t id) override;

private Q_SLOTS:
    void onActionInvoked(uint id, const QString& actionKey);
    void onReplied(uint id, const QString& text);
    void onClosed(uint id, uint reason);
    void onOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    std::shared_ptr<DesktopBuses> buses_;
    Events events_;
    QDBusServiceWatcher watcher_;
};

} // namespace tallowick
