// What a Wayland compositor says of the person's keyboard: mutter's idle
// monitor, stood in for on a private bus, is read as it answers; a
// compositor without one, or a monitor that answers wrongly, tells nothing.
// Which counter a session reads follows its type, never Xwayland's on
// Wayland.

#include "TallowickUI/Presenter/DesktopInput.hpp"

#include "Support/FakeDBusService.hpp"
#include "Support/PrivateBus.hpp"
#include "ViewRendering.hpp"

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace tallowick {
namespace {

using namespace std::chrono_literals;

// Builds the fake service's description: it owns mutter's idle-monitor name and serves GetIdletime
// on the Core path with the given reply fragment.
std::string idleMonitor(const std::string& reply) {
    return R"({"names": ["org.gnome.Mutter.IdleMonitor"], "methods": {)"
           R"("/org/gnome/Mutter/IdleMonitor/Core org.gnome.Mutter.IdleMonitor.GetIdletime": )" +
           reply + "}}";
}

// Each test gets its own private bus and a named client connection to it, and DesktopInput is
// handed that connection, so the test never reaches the real session bus.
class CompositorIdle : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureGuiApplication();
        ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
        ASSERT_TRUE(client.isConnected());
    }
    // Drops the named connection so the next test can connect under the same name to its own new
    // bus.
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("idle-client")); }

    test::PrivateBus bus;
    // Declared after bus, and members are built in declaration order, so bus.address() is ready
    // here.
    QDBusConnection client =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("idle-client"));
};

TEST_F(CompositorIdle, ReadsMuttersIdleMonitorAsItAnswers) {
    // Asked before any monitor owns the name, the call must give nullopt rather than fail.
    EXPECT_EQ(DesktopInput::compositorIdleTime(client), std::nullopt) << "no compositor on the bus";
    test::FakeDBusService mutter(bus.address(), idleMonitor(R"({"signature": "t", "reply": [120]})"));
    ASSERT_TRUE(mutter.ok()) << mutter.failure();
    // A reply of 120 with D-Bus signature t (unsigned 64-bit) is read as 120 milliseconds.
    EXPECT_EQ(DesktopInput::compositorIdleTime(client), std::optional(120ms));
    ASSERT_EQ(mutter.calls("GetIdletime").size(), 1u);
    EXPECT_EQ(mutter.calls("GetIdletime").front().path, "/org/gnome/Mutter/IdleMonitor/Core")
        << "the monitor of every device, the keyboard's included";
    // The person stops typing: the next reading says so.
    ASSERT_TRUE(mutter.setMethod("/org/gnome/Mutter/IdleMonitor/Core org.gnome.Mutter.IdleMonitor.GetIdletime",
                                 R"({"signature": "t", "reply": [3600000]})"));
    // After setMethod changes the reply, the next call returns the new value, so nothing is cached
    // between readings.
    EXPECT_EQ(DesktopInput::compositorIdleTime(client), std::optional(std::chrono::milliseconds(3600000)));
}

TEST_F(CompositorIdle, AMonitorThatAnswersWronglyTellsNothing) {
    // An error reply, a signed 32-bit value instead of an unsigned 64-bit one, and two values
    // instead of one must each give nullopt.
    const char* replies[] = {
        R"({"error": ["org.freedesktop.DBus.Error.Failed", "no"]})",
        R"({"signature": "i", "reply": [5]})",
        R"({"signature": "tt", "reply": [5, 6]})",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        // Each reply gets its own service, which ends with the loop iteration.
        test::FakeDBusService mutter(bus.address(), idleMonitor(reply));
        ASSERT_TRUE(mutter.ok()) << mutter.failure();
        EXPECT_EQ(DesktopInput::compositorIdleTime(client), std::nullopt);
    }
}

// The session's type decides, whatever display the toolkit uses: a Wayland
// display named, or logind's type, is Wayland.
TEST(DesktopInput, KnowsAWaylandSessionByItsDisplayOrItsType) {
    // A named Wayland display wins even when XDG_SESSION_TYPE says x11.
    const struct {
        const char* waylandDisplay;
        const char* sessionType;
        bool wayland;
    } cases[] = {
        {nullptr, nullptr, false},      {"wayland-0", nullptr, true}, {nullptr, "wayland", true},
        {nullptr, "x11", false},        {"", "tty", false},           {"wayland-1", "x11", true},
    };
    // Sets a variable with overwrite, or removes it for nullptr, so one case's values never carry
    // into the next.
    const auto restore = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    const char* savedDisplay = std::getenv("WAYLAND_DISPLAY");
    const char* savedType = std::getenv("XDG_SESSION_TYPE");
    // Copies the saved values at once, since the pointers from getenv may not stay valid once
    // setenv or unsetenv change the environment.
    const std::optional<std::string> display = savedDisplay ? std::optional<std::string>(savedDisplay) : std::nullopt;
    const std::optional<std::string> type = savedType ? std::optional<std::string>(savedType) : std::nullopt;
    for (const auto& c : cases) {
        restore("WAYLAND_DISPLAY", c.waylandDisplay);
        restore("XDG_SESSION_TYPE", c.sessionType);
        EXPECT_EQ(DesktopInput::waylandSession(), c.wayland)
            << (c.waylandDisplay ? c.waylandDisplay : "-") << " " << (c.sessionType ? c.sessionType : "-");
    }
    // Puts back the environment the test found, so later tests in the process see the same
    // variables.
    restore("WAYLAND_DISPLAY", display ? display->c_str() : nullptr);
    restore("XDG_SESSION_TYPE", type ? type->c_str() : nullptr);
}

} // namespace
} // namespace tallowick
