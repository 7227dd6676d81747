#include "TallowickAgent/DesktopBuses.hpp"

#include <atomic>

namespace tallowick {

namespace {

QString uniqueName(const char* what) {
    static std::atomic<int> next{0};
    return QStringLiteral("tallowick-%1-%2").arg(QLatin1String(what)).arg(++next);
}

QDBusConnection connectTo(const std::optional<std::string>& address, const QString& name,
                          QDBusConnection::BusType fallback) {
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

DesktopBuses::~DesktopBuses() {
    if (!sessionName_.isEmpty())
        QDBusConnection::disconnectFromBus(sessionName_);
    if (!systemName_.isEmpty())
        QDBusConnection::disconnectFromBus(systemName_);
}

QDBusMessage DesktopBuses::call(const QDBusConnection& bus, const QDBusMessage& message, int timeoutMs) {
    if (!bus.isConnected())
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                                        QStringLiteral("not connected to the bus"));
    return bus.call(message, QDBus::Block, timeoutMs);
}

std::string DesktopBuses::describe(const QDBusMessage& error) {
    return (error.errorName() + QStringLiteral(": ") + error.errorMessage()).toStdString();
}

} // namespace tallowick
