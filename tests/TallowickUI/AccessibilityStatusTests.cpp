// Following the desktop's accessibility switch: org.a11y.Status of a
// stand-in launcher on a private bus, switched while the watcher runs, and
// the launcher going and coming back.

#include "TallowickUI/Toolkit/AccessibilityStatus.hpp"

#include "Support/FakeDBusService.hpp"
#include "Support/PrivateBus.hpp"
#include "ViewRendering.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEventLoop>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tallowick {
namespace {

using testing::waitFor;

std::string launcher(bool enabled, bool screenReader) {
    auto flag = [](bool on) { return on ? "true" : "false"; };
    return std::string(R"({"names": ["org.a11y.Bus"], "properties": {"/org/a11y/bus org.a11y.Status": {)") +
           R"("IsEnabled": {"signature": "b", "value": )" + flag(enabled) + "}, " +
           R"("ScreenReaderEnabled": {"signature": "b", "value": )" + flag(screenReader) + "}}}}";
}

class AccessibilityStatus : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureGuiApplication();
        ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
        ASSERT_TRUE(client.isConnected());
    }
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("a11y-client")); }

    // A watcher that has had its first answer.
    std::unique_ptr<AccessibilityStatusWatcher> answeredWatcher() {
        auto watcher = std::make_unique<AccessibilityStatusWatcher>(client);
        bool answered = false;
        const QMetaObject::Connection connection =
            QObject::connect(watcher.get(), &AccessibilityStatusWatcher::answered, [&answered] { answered = true; });
        EXPECT_TRUE(waitFor([&] { return answered; })) << "no answer came";
        QObject::disconnect(connection);
        return watcher;
    }

    test::PrivateBus bus;
    QDBusConnection client =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("a11y-client"));
};

TEST_F(AccessibilityStatus, EitherSwitchTurnsItOn) {
    const struct {
        bool enabled;
        bool screenReader;
        bool expected;
    } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const auto& c : cases) {
        test::FakeDBusService service(bus.address(), launcher(c.enabled, c.screenReader));
        ASSERT_TRUE(service.ok()) << service.failure();
        EXPECT_EQ(answeredWatcher()->enabled(), c.expected) << c.enabled << c.screenReader;
    }
}

// The switch thrown while the program runs reaches it, both ways, each
// change reported once.
TEST_F(AccessibilityStatus, FollowsTheSwitchWhileRunning) {
    test::FakeDBusService service(bus.address(), launcher(false, false));
    ASSERT_TRUE(service.ok()) << service.failure();
    const auto watcher = answeredWatcher();
    std::vector<bool> changes;
    QObject::connect(watcher.get(), &AccessibilityStatusWatcher::changed, [&](bool on) { changes.push_back(on); });
    ASSERT_FALSE(watcher->enabled());

    ASSERT_TRUE(service.setProperty("/org/a11y/bus", "org.a11y.Status", "ScreenReaderEnabled", "true"));
    ASSERT_TRUE(waitFor([&] { return watcher->enabled(); }));
    ASSERT_TRUE(service.setProperty("/org/a11y/bus", "org.a11y.Status", "IsEnabled", "true"));
    ASSERT_TRUE(service.setProperty("/org/a11y/bus", "org.a11y.Status", "ScreenReaderEnabled", "false"));
    // Still on through the other switch; off once both are.
    ASSERT_TRUE(service.setProperty("/org/a11y/bus", "org.a11y.Status", "IsEnabled", "false"));
    ASSERT_TRUE(waitFor([&] { return !watcher->enabled(); }));
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

// Without a launcher there is no accessibility bus: off. One that starts
// later, already on, turns it on.
TEST_F(AccessibilityStatus, FollowsTheLauncherGoingAndComing) {
    auto service = std::make_unique<test::FakeDBusService>(bus.address(), launcher(true, false));
    ASSERT_TRUE(service->ok()) << service->failure();
    const auto watcher = answeredWatcher();
    ASSERT_TRUE(watcher->enabled());
    service.reset();
    ASSERT_TRUE(waitFor([&] { return !watcher->enabled(); }));
    service = std::make_unique<test::FakeDBusService>(bus.address(), launcher(false, true));
    ASSERT_TRUE(service->ok()) << service->failure();
    EXPECT_TRUE(waitFor([&] { return watcher->enabled(); }));
}

} // namespace
} // namespace tallowick
