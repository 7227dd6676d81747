/*
 * Opens the session and system buses and sends method calls on them without blocking. When
 * addresses are given, private connections are made under names unique to each instance, and those
 * names are disconnected when the instance goes. Without addresses the process's shared bus
 * connections are used and left open. callAsync wraps each call in a pending-call watcher whose
 * finished signal hands the reply to the caller's function.
 */
#include "TallowickAgent/DesktopBuses.hpp"

#include <QDBusPendingCallWatcher>

#include <atomic>

namespace tallowick {

namespace {

QString uniqueName(const char* what) {
    // The counter is shared by every instance and is atomic, so each name gets a new number: with
    // both addresses given, "tallowick-session-1", then "tallowick-system-2".
    static std::atomic<int> next{0};
    return QStringLiteral("tallowick-%1-%2").arg(QLatin1String(what)).arg(++next);
}

QDBusMessage notConnected(const QDBusMessage& message) {
    return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                                    QStringLiteral("not connected to the bus"));
}

QDBusConnection connectTo(const std::optional<std::string>& address, const QString& name,
                          QDBusConnection::BusType fallback) {
    // An address gives a private connection under the unique name; otherwise the shared default
    // bus of the requested type is used.
    if (address)
        return QDBusConnection::connectToBus(QString::fromStdString(*address), name);
    return fallback == QDBusConnection::SessionBus ? QDBusConnection::sessionBus() : QDBusConnection::systemBus();
}

} // namespace

DesktopBuses::DesktopBuses(std::optional<std::string> sessionAddress, std::optional<std::string> systemAddress)
    : sessionName_(sessionAddress ? uniqueName("session") : QString()),
      systemName_(systemAddress ? uniqueName("system") : QString()),
      session_(connectTo(sessionAddress, sessionName_, QDBusConnection::SessionBus)),
      system_(connectTo(systemAddress, systemName_, QDBusConnection::SystemBus)) {}

// Only named private connections are disconnected; the shared default buses stay open.
DesktopBuses::~DesktopBuses() {
    if (!sessionName_.isEmpty())
        QDBusConnection::disconnectFromBus(sessionName_);
    if (!systemName_.isEmpty())
        QDBusConnection::disconnectFromBus(systemName_);
}

void DesktopBuses::callAsync(const QDBusConnection& bus, const QDBusMessage& message, int timeoutMs,
                             std::function<void(const QDBusMessage& reply)> done) {
    callAsync(bus, message, timeoutMs, nullptr, std::move(done));
}

void DesktopBuses::callAsync(const QDBusConnection& bus, const QDBusMessage& message, int timeoutMs,
                             QObject* context, std::function<void(const QDBusMessage& reply)> done) {
    // A disconnected bus answers at once with a Disconnected error, inside this call and before it
    // returns.
    if (!bus.isConnected()) {
        done(notConnected(message));
        return;
    }
    // A child of the context goes with it, and its answer with it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeoutMs), context);
    // The watcher is the receiver, so the slot goes when the watcher does; deleteLater frees the
    // watcher after done has returned.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         done(finished->reply());
                     });
}

std::string DesktopBuses::describe(const QDBusMessage& error) {
    return (error.errorName() + QStringLiteral(": ") + error.errorMessage()).toStdString();
}

} // namespace tallowick
