/*
 * Speaks the notification server interface over the session bus with QtDBus. The constructor
 * subscribes to the server's ActionInvoked, NotificationReplied and NotificationClosed signals and
 * watches the name's owner. Each signal is forwarded to the matching callback given to setEvents,
 * and one that was never set is skipped. capabilities and notify are asynchronous calls whose
 * completions hand `done` a result or an error. close is sent without awaiting any reply.
 */
#include "TallowickAgent/BannerDBusNotifications.hpp"

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace tallowick {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// How long Notify may go unanswered; past it the reply is an error, and `done` gets its
// description as a refusal.
constexpr int notifyTimeoutMs = 10000;

QString q(const std::string& text) { return QString::fromStdString(text); }

QVariantMap hints(const BannerNotification& notification) {
    QVariantMap map;
    // Passed as uchar so that it marshals as a D-Bus byte, the type the specification gives
    // urgency. Urgency is always sent, while every other hint is added only when set.
    map.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(notification.urgency));
    if (notification.soundName)
        map.insert(QStringLiteral("sound-name"), q(*notification.soundName));
    if (notification.suppressSound)
        map.insert(QStringLiteral("suppress-sound"), true);
    if (notification.imagePath)
        map.insert(QStringLiteral("image-path"), q(*notification.imagePath));
    if (notification.desktopEntry)
        map.insert(QStringLiteral("desktop-entry"), q(*notification.desktopEntry));
    if (notification.resident)
        map.insert(QStringLiteral("resident"), true);
    if (notification.replyPlaceholder)
        map.insert(QStringLiteral("x-kde-reply-placeholder-text"), q(*notification.replyPlaceholder));
    if (notification.replySubmitLabel)
        map.insert(QStringLiteral("x-kde-reply-submit-button-text"), q(*notification.replySubmitLabel));
    return map;
}

} // namespace

// watcher_ is built from buses_->session(), which works only because buses_ is declared before
// watcher_ and so is initialized first.
BannerDBusNotifications::BannerDBusNotifications(std::shared_ptr<DesktopBuses> buses,
                                                 std::chrono::milliseconds questionLimit)
    : buses_(std::move(buses)), questionLimit_(questionLimit),
      watcher_(service, buses_->session(), QDBusServiceWatcher::WatchForOwnerChange) {
    QDBusConnection bus = buses_->session();
    bus.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                SLOT(onActionInvoked(uint, QString)));
    bus.connect(service, path, interface, QStringLiteral("NotificationReplied"), this,
                SLOT(onReplied(uint, QString)));
    bus.connect(service, path, interface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
    connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &BannerDBusNotifications::onOwnerChanged);
}

BannerDBusNotifications::~BannerDBusNotifications() = default;

void BannerDBusNotifications::setEvents(Events events) { events_ = std::move(events); }

void BannerDBusNotifications::capabilities(std::function<void(std::optional<std::vector<std::string>>)> done) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("GetCapabilities"));
    // Only a server that is there now counts: the bus starts none to answer.
    message.setAutoStartService(false);
    // The limit is passed to the call in milliseconds, so the default of 2 s becomes 2000.
    DesktopBuses::callAsync(buses_->session(), message, static_cast<int>(questionLimit_.count()), this,
                            [done = std::move(done)](const QDBusMessage& reply) {
                                // An error, a time-out or an absent server all come back as
                                // something other than a one-argument reply, and each gives `done`
                                // none.
                                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
                                    done(std::nullopt);
                                    return;
                                }
                                std::vector<std::string> names;
                                for (const QString& name : reply.arguments().front().toStringList())
                                    names.push_back(name.toStdString());
                                done(std::move(names));
                            });
}

void BannerDBusNotifications::notify(const BannerNotification& notification,
                                     std::function<void(NotifyResult)> done) {
    QStringList actions;
    for (const auto& [key, label] : notification.actions)
        actions << q(key) << q(label);
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("Notify"));
    // The arguments follow the specification's order: app name, replaces-id 0 (always a new
    // notification), an empty icon, summary, body, the flattened key/label action list, hints and
    // the expiry in milliseconds.
    message << q(notification.appName) << uint(0) << QString() << q(notification.summary) << q(notification.body)
            << actions << hints(notification) << qint32(notification.expireTimeout);
    auto* watcher = new QDBusPendingCallWatcher(buses_->session().asyncCall(message, notifyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [done = std::move(done)](QDBusPendingCallWatcher* call) {
                using Posted = BannerNotificationServer::Posted;
                // The watcher is still inside its own finished signal, so it is deleted later
                // rather than at once.
                call->deleteLater();
                const QDBusPendingReply<uint> reply = *call;
                if (reply.isError()) {
                    done(NotifyResult(DesktopBuses::describe(reply.reply())));
                    return;
                }
                // The sender's unique bus name is kept with the id, so that a later vanished
                // report naming that owner can be matched to this notification.
                done(NotifyResult(Posted{static_cast<std::uint32_t>(reply.value()), reply.reply().service().toStdString()}));
            });
}

void BannerDBusNotifications::close(std::uint32_t id) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(service, path, interface, QStringLiteral("CloseNotification"));
    message << uint(id);
    // NoBlock sends without waiting for or reading a reply, so a failed close goes unnoticed.
    buses_->session().call(message, QDBus::NoBlock);
}

void BannerDBusNotifications::onActionInvoked(uint id, const QString& actionKey) {
    // Each callback is checked first because a default Events leaves them empty, and calling an
    // empty std::function throws.
    if (events_.actionInvoked)
        events_.actionInvoked(id, actionKey.toStdString());
}

void BannerDBusNotifications::onReplied(uint id, const QString& text) {
    if (events_.replied)
        events_.replied(id, text.toStdString());
}

void BannerDBusNotifications::onClosed(uint id, uint reason) {
    if (events_.closed)
        events_.closed(id, reason);
}

void BannerDBusNotifications::onOwnerChanged(const QString&, const QString& oldOwner, const QString&) {
    // A new server taking the name over has not seen our notifications.
    if (!oldOwner.isEmpty() && events_.vanished)
        events_.vanished(oldOwner.toStdString());
}

} // namespace tallowick
