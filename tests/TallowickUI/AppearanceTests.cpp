#include "TallowickUI/Toolkit/Appearance.hpp"
#include "TallowickUI/Toolkit/ViewEnvironment.hpp"

#include "Support/FakeDBusService.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/Qt/MainThreadTicks.hpp"
#include "ViewRendering.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    EXPECT_EQ(Appearance::overridden(), (Appearance{true, true}));
    ViewEnvironment env;
    env.followSystemAppearance();
    EXPECT_TRUE(env.dark());
    EXPECT_TRUE(env.reduceMotion());
}

// The desktop portal's settings, as a fake service on a private bus. Portals
// answer Read with the value wrapped in one more variant.
std::string portalDescription(unsigned colorScheme, const char* animations) {
    std::string cases = R"({"args": ["org.freedesktop.appearance", "color-scheme"], "signature": "v",
                           "reply": [{"$v": ["v", {"$v": ["u", )" + std::to_string(colorScheme) + "]}]}]}";
    if (animations)
        cases += std::string(R"(, {"args": ["org.gnome.desktop.interface", "enable-animations"], "signature": "v",
                                 "reply": [{"$v": ["v", {"$v": ["b", )") + animations + "]}]}]}";
    return R"({"cases": [)" + cases + R"(], "error": ["org.freedesktop.portal.Error.NotFound", "no such setting"]})";
}

const char* const portalRead = "/org/freedesktop/portal/desktop org.freedesktop.portal.Settings.Read";

using testing::waitFor;

// A client connection to the private bus that goes with the test.
class BusClient {
public:
    explicit BusClient(const std::string& address)
        : connection_(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("client"))) {}
    ~BusClient() { QDBusConnection::disconnectFromBus(QStringLiteral("client")); }
    QDBusConnection& operator*() { return connection_; }
    QDBusConnection* operator->() { return &connection_; }

private:
    QDBusConnection connection_;
};

// The watcher's appearance once the portal has answered.
Appearance answeredBy(const QDBusConnection& bus) {
    AppearanceWatcher watcher(bus);
    EXPECT_TRUE(waitFor([&] { return watcher.answered(); })) << "the portal's answers never came";
    return watcher.current();
}

TEST(Appearance, AsksTheDesktopPortal) {
    testing::ensureGuiApplication();
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    test::FakeDBusService portal(bus.address(), std::string(R"({"names": ["org.freedesktop.portal.Desktop"],
        "methods": {")") + portalRead + "\": " + portalDescription(1, "false") + "}}");
    ASSERT_TRUE(portal.ok()) << portal.failure();

    BusClient client(bus.address());
    ASSERT_TRUE(client->isConnected());
    EXPECT_EQ(answeredBy(*client), (Appearance{true, true}));

    ASSERT_TRUE(portal.setMethod(portalRead, portalDescription(2, nullptr)));
    EXPECT_EQ(answeredBy(*client), (Appearance{false, false}));
}

TEST(Appearance, FallsBackToLightWithMotionWithoutAPortal) {
    testing::ensureGuiApplication();
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    BusClient client(bus.address());
    EXPECT_EQ(answeredBy(*client), (Appearance{false, false}));
}

// A portal that holds every Read until the test answers, and a client of
// the bus. Its questions may take ten minutes here.
class AppearanceWithAHeldPortal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
        ASSERT_TRUE(portal.ok()) << portal.failure();
        ASSERT_TRUE(client->isConnected());
    }

    // A watcher that has asked both its questions, with `limit` for each.
    std::unique_ptr<AppearanceWatcher> askingWatcher(std::chrono::milliseconds limit = std::chrono::minutes(10)) {
        const std::size_t before = portal.calls("Read").size();
        auto made = std::make_unique<AppearanceWatcher>(*client, nullptr, limit);
        EXPECT_TRUE(waitFor([&] { return portal.calls("Read").size() == before + 2; }));
        return made;
    }

    // Sends SettingChanged from a connection of its own that does not own
    // the portal's name, as any program on the bus can, and returns once the
    // bus has passed it on: the bus answers one connection's messages in
    // order, so its answer to a later question comes after.
    void impostorAnnounces(const char* group, const char* key, uint value) {
        QDBusConnection impostor =
            QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("impostor"));
        ASSERT_TRUE(impostor.isConnected());
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << QString::fromLatin1(group) << QString::fromLatin1(key)
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        ASSERT_TRUE(impostor.send(signal));
        const QDBusMessage id = impostor.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
        EXPECT_EQ(id.type(), QDBusMessage::ReplyMessage);
        QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    }

    bool applicationReady = (testing::ensureGuiApplication(), true);
    test::PrivateBus bus;
    test::FakeDBusService portal{bus.address(), std::string(R"({"names": ["org.freedesktop.portal.Desktop"],
        "methods": {")") + portalRead + R"(": {"hold": true}}})"};
    BusClient client{bus.address()};
};

// The portal holds its answers: the watcher is made at once and the main
// thread turns while it waits; the appearance is light with motion until
// the answers come.
TEST_F(AppearanceWithAHeldPortal, APortalThatDoesNotAnswerHoldsNothingUp) {
    test::MainThreadTicks ticks;
    const std::unique_ptr<AppearanceWatcher> held = askingWatcher();
    AppearanceWatcher& watcher = *held;
    const int before = ticks.count();
    ASSERT_TRUE(waitFor([&] { return ticks.count() >= before + 3; }));
    EXPECT_FALSE(watcher.answered());
    EXPECT_EQ(watcher.current(), (Appearance{false, false}));

    const std::string dark = R"({"signature": "v", "reply": [{"$v": ["v", {"$v": ["u", 1]}]}]})";
    const std::string noAnimations = R"({"signature": "v", "reply": [{"$v": ["v", {"$v": ["b", false]}]}]})";
    ASSERT_TRUE(portal.release(portalRead, dark));
    ASSERT_TRUE(portal.release(portalRead, noAnimations));
    ASSERT_TRUE(waitFor([&] { return watcher.answered(); }));
    EXPECT_EQ(watcher.current(), (Appearance{true, true}));
}

// A change the portal announces while its answer is still out is newer than
// that answer.
TEST_F(AppearanceWithAHeldPortal, AChangeAnnouncedMeanwhileWinsOverTheLateAnswer) {
    const std::unique_ptr<AppearanceWatcher> held = askingWatcher();
    AppearanceWatcher& watcher = *held;
    ASSERT_TRUE(portal.emitSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged", "ssv", R"(["org.freedesktop.appearance", "color-scheme", {"$v": ["u", 1]}])"));
    ASSERT_TRUE(waitFor([&] { return watcher.current().dark; }));
    const std::string light = R"({"signature": "v", "reply": [{"$v": ["v", {"$v": ["u", 2]}]}]})";
    ASSERT_TRUE(portal.release(portalRead, light));
    ASSERT_TRUE(portal.release(portalRead, R"({"error": ["org.freedesktop.portal.Error.NotFound", "no such setting"]})"));
    ASSERT_TRUE(waitFor([&] { return watcher.answered(); }));
    EXPECT_TRUE(watcher.current().dark);
}

// A portal started on demand at login takes seconds to answer. Nothing
// waits for it, so its answer is taken however late it comes (here: once
// the main thread has turned 60 times, 0.6 s at the least).
TEST_F(AppearanceWithAHeldPortal, ALateAnswerIsTaken) {
    test::MainThreadTicks ticks;
    const std::unique_ptr<AppearanceWatcher> held = askingWatcher(AppearanceWatcher::defaultPortalLimit);
    AppearanceWatcher& watcher = *held;
    const int before = ticks.count();
    ASSERT_TRUE(waitFor([&] { return ticks.count() >= before + 60; }));
    EXPECT_FALSE(watcher.answered()) << "the watcher gave up on the portal";
    ASSERT_TRUE(portal.release(portalRead, R"({"signature": "v", "reply": [{"$v": ["v", {"$v": ["u", 1]}]}]})"));
    ASSERT_TRUE(portal.release(portalRead, R"({"signature": "v", "reply": [{"$v": ["v", {"$v": ["b", false]}]}]})"));
    ASSERT_TRUE(waitFor([&] { return watcher.answered(); }));
    EXPECT_EQ(watcher.current(), (Appearance{true, true}));
}

// Any program on the bus can send SettingChanged; only the portal's own
// count. Another's neither changes the appearance nor hides the portal's
// answer to a question that is still out.
TEST_F(AppearanceWithAHeldPortal, OnlyThePortalsOwnSignalsCount) {
    const std::unique_ptr<AppearanceWatcher> held = askingWatcher();
    AppearanceWatcher& watcher = *held;
    ASSERT_NO_FATAL_FAILURE(impostorAnnounces("org.freedesktop.appearance", "color-scheme", 2));
    ASSERT_TRUE(portal.release(portalRead, R"({"signature": "v", "reply": [{"$v": ["v", {"$v": ["u", 1]}]}]})"));
    ASSERT_TRUE(portal.release(portalRead, R"({"signature": "v", "reply": [{"$v": ["v", {"$v": ["b", true]}]}]})"));
    ASSERT_TRUE(waitFor([&] { return watcher.answered(); }));
    EXPECT_EQ(watcher.current(), (Appearance{true, false}));

    // The portal's own signal after another's: once it is taken, the other
    // has been seen (and left alone).
    ASSERT_NO_FATAL_FAILURE(impostorAnnounces("org.freedesktop.appearance", "color-scheme", 2));
    ASSERT_TRUE(portal.emitSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged", "ssv",
                                  R"(["org.gnome.desktop.interface", "enable-animations", {"$v": ["b", false]}])"));
    ASSERT_TRUE(waitFor([&] { return watcher.current().reduceMotion; }));
    EXPECT_TRUE(watcher.current().dark);
}

// No portal when the watcher is made (it comes later in the session, or is
// started again): it is asked as soon as its name gets an owner.
TEST(Appearance, APortalIsAskedWhenItsNameGetsAnOwner) {
    testing::ensureGuiApplication();
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    BusClient client(bus.address());
    ASSERT_TRUE(client->isConnected());
    AppearanceWatcher watcher(*client);
    ASSERT_TRUE(waitFor([&] { return watcher.answered(); }));
    EXPECT_EQ(watcher.current(), (Appearance{false, false}));

    test::FakeDBusService portal(bus.address(), std::string(R"({"names": ["org.freedesktop.portal.Desktop"],
        "methods": {")") + portalRead + "\": " + portalDescription(1, "false") + "}}");
    ASSERT_TRUE(portal.ok()) << portal.failure();
    ASSERT_TRUE(waitFor([&] { return watcher.current() == Appearance{true, true}; }))
        << "the portal was not asked when it came";
}

// A reading that failed (the portal did not answer in time, or could not be
// reached) is asked again when the next dialog starts; one that succeeded,
// or a setting the portal does not have, is not.
TEST(Appearance, ADialogAfterAFailedReadingAsksAgain) {
    testing::ensureGuiApplication();
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    test::FakeDBusService portal(bus.address(), std::string(R"({"names": ["org.freedesktop.portal.Desktop"],
        "methods": {")") + portalRead + R"(": {"cases": [
            {"args": ["org.freedesktop.appearance", "color-scheme"],
             "error": ["org.freedesktop.DBus.Error.NoReply", "no answer in time"]}],
            "error": ["org.freedesktop.portal.Error.NotFound", "no such setting"]}}})");
    ASSERT_TRUE(portal.ok()) << portal.failure();
    BusClient client(bus.address());
    AppearanceWatcher watcher(*client);
    ASSERT_TRUE(waitFor([&] { return watcher.answered(); }));
    EXPECT_EQ(watcher.current(), (Appearance{false, false}));

    ASSERT_TRUE(portal.setMethod(portalRead, portalDescription(1, nullptr)));
    watcher.readAgainWhatFailed();
    ASSERT_TRUE(waitFor([&] { return watcher.answered() && watcher.current().dark; }));
    EXPECT_EQ(portal.calls("Read").size(), 3u);
    // Nothing failed any more: asking again asks nothing.
    watcher.readAgainWhatFailed();
    EXPECT_TRUE(watcher.answered());
}

TEST(Appearance, WatcherFollowsPortalChanges) {
    testing::ensureGuiApplication();
    test::PrivateBus bus;
    ASSERT_TRUE(bus.ok());
    test::FakeDBusService portal(bus.address(), R"({"names": ["org.freedesktop.portal.Desktop"]})");
    ASSERT_TRUE(portal.ok()) << portal.failure();
    BusClient client(bus.address());
    AppearanceWatcher watcher(*client, nullptr);
    // The watcher's match rule goes out before its questions; their
    // answers (the portal's refusals) show that the bus has it before the
    // portal side speaks.
    ASSERT_TRUE(waitFor([&] { return watcher.answered(); }));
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

    // `value` is the variant's JSON form {"$v": [signature, value]}.
    auto send = [&](const char* group, const char* key, const std::string& value) {
        ASSERT_TRUE(portal.emitSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                      "SettingChanged", "ssv",
                                      std::string("[\"") + group + "\", \"" + key + "\", " + value + "]"));
    };
    send("org.freedesktop.appearance", "color-scheme", R"({"$v": ["u", 1]})");
    ASSERT_TRUE(wait(30000));
    EXPECT_TRUE(watcher.current().dark);
    send("org.gnome.desktop.interface", "enable-animations", R"({"$v": ["b", false]})");
    ASSERT_TRUE(wait(30000));
    EXPECT_TRUE(watcher.current().reduceMotion);
    // An unrelated setting, or the same value again, notifies nobody: the
    // next change is the only one after them.
    send("org.freedesktop.appearance", "accent-color", R"({"$v": ["i", 3]})");
    send("org.freedesktop.appearance", "color-scheme", R"({"$v": ["u", 1]})");
    send("org.freedesktop.appearance", "color-scheme", R"({"$v": ["u", 2]})");
    ASSERT_TRUE(wait(30000));
    EXPECT_FALSE(watcher.current().dark);
    EXPECT_EQ(changes, 3);
}

} // namespace
} // namespace tallowick
