#pragma once

// The session and system buses as the agent's desktop services use them:
// the process's own buses, or, in tests, private buses named by address.

#include <QDBusConnection>
#include <QDBusMessage>

#include <functional>
#include <optional>
#include <string>

namespace tallowick {

class DesktopBuses {
public:
    // Addresses given: private connections to those buses; none: the
    // process's session and system buses.
    DesktopBuses(std::optional<std::string> sessionAddress = std::nullopt,
                 std::optional<std::string> systemAddress = std::nullopt);
    ~DesktopBuses();
    DesktopBuses(const DesktopBuses&) = delete;
    DesktopBuses& operator=(const DesktopBuses&) = delete;

    QDBusConnection session() const { return session_; }
    QDBusConnection system() const { return system_; }

    // Calls without waiting: `done` gets the reply, or an error message, on
    // the application object's thread once it comes, at most `timeoutMs`
    // later (at once when the bus is not connected). Call on that thread.
    // Nothing here ever waits for a reply: a service that hangs must not
    // hold up the agent's main thread.
    static void callAsync(const QDBusConnection& bus, const QDBusMessage& message, int timeoutMs,
                          std::function<void(const QDBusMessage& reply)> done);
    // The same for an owner that may go first: once `context` is destroyed,
    // `done` is never called.
    static void callAsync(const QDBusConnection& bus, const QDBusMessage& message, int timeoutMs, QObject* context,
                          std::function<void(const QDBusMessage& reply)> done);

    // "<error name>: <message>" of an error reply.
    static std::string describe(const QDBusMessage& error);

private:
    QString sessionName_;
    QString systemName_;
    QDBusConnection session_;
    QDBusConnection system_;
};

} // namespace tallowick
