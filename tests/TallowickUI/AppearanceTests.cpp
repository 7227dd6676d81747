#include "TallowickUI/Appearance.hpp"
#include "TallowickUI/ViewEnvironment.hpp"

#include "ViewRendering.hpp"

#include <QDBusVirtualObject>
#include <QThread>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/prctl.h>

namespace tallowick {
namespace {

TEST(Appearance, ReadsTheOverride) {
    const struct {
        const char* text;
        std::optional<Appearance> expected;
    } cases[] = {
        {"dark", Appearance{true, false}},
        {"light", Appearance{false, false}},
        {"DARK, reduce-motion", Appearance{true, true}},
        {"reduce-motion", Appearance{false, true}},
        {"light dark", Appearance{true, false}},
        {"sepia", Appearance{false, false}},
        {"", std::nullopt},
        {" , ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Appearance::fromOverride(c.text), c.expected);
    }
}

// Sets TALLOWICK_APPEARANCE for one test and puts back what was there.
class OverrideVariable {
public:
    explicit OverrideVariable(const char* value) {
        if (const char* old = std::getenv(Appearance::overrideVariable))
            previous_ = old;
        ::setenv(Appearance::overrideVariable, value, 1);
    }
    ~OverrideVariable() {
        if (previous_)
            ::setenv(Appearance::overrideVariable, previous_->c_str(), 1);
        else
            ::unsetenv(Appearance::overrideVariable);
    }

private:
    std::optional<std::string> previous_;
};

TEST(Appearance, TheOverrideDecidesForTheViews) {
    OverrideVariable variable("dark, reduce-motion");
    EXPECT_EQ(Appearance::system(), (Appearance{true, true}));
    ViewEnvironment env;
    env.followSystemAppearance();
    EXPECT_TRUE(env.dark());
    EXPECT_TRUE(env.reduceMotion());
}

// A stand-in for the desktop portal's settings, answering from its own
// thread because the lookup blocks the thread that asks.
class FakePortal : public QDBusVirtualObject {
public:
    QMap<QString, QVariant> values;

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QLatin1String("Read") || message.arguments().size() != 2)
            return false;
        const QString key = message.arguments()[0].toString() + QLatin1Char('/') + message.arguments()[1].toString();
        if (!values.contains(key)) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("no such setting")));
            return true;
        }
        // Portals answer with the value wrapped in one more variant.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(values.value(key)))))));
        return true;
    }
};

class PrivateBus {
public:
    PrivateBus() {
        // The bus ends with the test program, also when the program dies
        // before its destructors run.
        daemon_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        // Generous: a loaded machine can be slow to start a process.
        if (!daemon_.waitForStarted(30000))
            return;
        while (!daemon_.canReadLine() && daemon_.waitForReadyRead(30000)) {
        }
        if (!daemon_.canReadLine())
            return;
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        daemon_.terminate();
        if (!daemon_.waitForFinished(30000))
            daemon_.kill();
        daemon_.waitForFinished(30000);
    }
    QString address() const { return address_; }

private:
    QProcess daemon_;
    QString address_;
};

TEST(Appearance, AsksTheDesktopPortal) {
    testing::ensureGuiApplication();
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
    QDBusConnection portalSide = QDBusConnection::connectToBus(bus.address(), QStringLiteral("portal"));
    ASSERT_TRUE(portalSide.isConnected());
    QThread thread;
    FakePortal portal;
    portal.values.insert(QStringLiteral("org.freedesktop.appearance/color-scheme"), QVariant::fromValue(1u));
    portal.values.insert(QStringLiteral("org.gnome.desktop.interface/enable-animations"), QVariant(false));
    portal.moveToThread(&thread);
    thread.start();
    ASSERT_TRUE(portalSide.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal));
    ASSERT_TRUE(portalSide.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
    ASSERT_TRUE(client.isConnected());
    EXPECT_EQ(Appearance::fromPortal(client), (Appearance{true, true}));

    portal.values.insert(QStringLiteral("org.freedesktop.appearance/color-scheme"), QVariant::fromValue(2u));
    portal.values.remove(QStringLiteral("org.gnome.desktop.interface/enable-animations"));
    EXPECT_EQ(Appearance::fromPortal(client), (Appearance{false, false}));

    portalSide.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
    thread.quit();
    thread.wait();
}

TEST(Appearance, FallsBackToLightWithMotionWithoutAPortal) {
    testing::ensureGuiApplication();
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
    EXPECT_EQ(Appearance::fromPortal(client), (Appearance{false, false}));
}

TEST(Appearance, WatcherFollowsPortalChanges) {
    testing::ensureGuiApplication();
    PrivateBus bus;
    ASSERT_FALSE(bus.address().isEmpty());
    QDBusConnection portalSide = QDBusConnection::connectToBus(bus.address(), QStringLiteral("portal"));
    QDBusConnection client = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
    AppearanceWatcher watcher(client, nullptr);
    // The watcher's match rule goes out without waiting for the bus; one
    // call on the same connection makes sure the bus has it before the
    // portal side speaks.
    ASSERT_TRUE(client.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus")).value());
    int changes = 0;
    QEventLoop loop;
    QObject::connect(&watcher, &AppearanceWatcher::changed, &loop, [&] {
        ++changes;
        loop.quit();
    });
    // Waits for the next change; false when none comes in time.
    auto wait = [&](int ms) {
        const int before = changes;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
        return changes > before;
    };

    auto send = [&](const char* group, const char* key, const QVariant& value) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << QString::fromLatin1(group) << QString::fromLatin1(key) << QVariant::fromValue(QDBusVariant(value));
        portalSide.send(signal);
    };
    send("org.freedesktop.appearance", "color-scheme", QVariant::fromValue(1u));
    ASSERT_TRUE(wait(30000));
    EXPECT_TRUE(watcher.current().dark);
    send("org.gnome.desktop.interface", "enable-animations", QVariant(false));
    ASSERT_TRUE(wait(30000));
    EXPECT_TRUE(watcher.current().reduceMotion);
    // An unrelated setting, or the same value again, notifies nobody.
    send("org.freedesktop.appearance", "accent-color", QVariant(3));
    send("org.freedesktop.appearance", "color-scheme", QVariant::fromValue(1u));
    EXPECT_FALSE(wait(300));
    EXPECT_EQ(changes, 2);
}

} // namespace
} // namespace tallowick
