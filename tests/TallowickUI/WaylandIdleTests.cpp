// What a Wayland compositor's idle notices tell of the person's input, on
// a compositor of the test's own: quiet only once it said "idled", counted
// on from then, and in use again at "resumed"; nothing from a compositor
// that does not offer them, does not answer, or has gone.

#include "TallowickUI/Presenter/WaylandIdle.hpp"

#include "Support/FakeCompositor.hpp"
#include "Support/Polling.hpp"
#include "Support/TempDirectory.hpp"
#include "ViewRendering.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace tallowick {
namespace {

using namespace std::chrono_literals;

// Reads the watch, letting the main loop read the compositor first.
std::optional<std::chrono::milliseconds> readIdle(WaylandIdle& watch) {
    QCoreApplication::processEvents();
    return watch.idleTime();
}

TEST(WaylandIdle, QuietOnlyFromTheCompositorsIdledUntilItSaysResumed) {
    testing::ensureGuiApplication();
    test::FakeCompositor compositor;
    ASSERT_TRUE(compositor.ok());
    std::unique_ptr<WaylandIdle> watch = WaylandIdle::connect(compositor.socket());
    ASSERT_NE(watch, nullptr);
    ASSERT_TRUE(test::waitUntil([&] { return compositor.notifications().size() == 1; }));
    EXPECT_EQ(compositor.notifications().front(), std::uint32_t(WaylandIdle::moment.count()));
    EXPECT_EQ(readIdle(*watch), std::optional(0ms)) << "in use until the compositor says otherwise";

    compositor.idle();
    ASSERT_TRUE(test::waitUntil([&] { return readIdle(*watch) >= WaylandIdle::moment; }));
    // It counts on while nothing more is said.
    ASSERT_TRUE(test::waitUntil([&] { return readIdle(*watch) >= WaylandIdle::moment + 300ms; }));

    compositor.resume();
    ASSERT_TRUE(test::waitUntil([&] { return readIdle(*watch) == std::optional(0ms); }));
}

TEST(WaylandIdle, NothingFromACompositorWithoutIdleNoticesOrThatHasGone) {
    testing::ensureGuiApplication();
    {
        test::FakeCompositor compositor({.idleNotify = false});
        ASSERT_TRUE(compositor.ok());
        EXPECT_EQ(WaylandIdle::connect(compositor.socket()), nullptr);
    }
    {
        test::TempDirectory folder;
        EXPECT_EQ(WaylandIdle::connect((folder / "wayland-none").string()), nullptr) << "no compositor there";
    }
    test::FakeCompositor compositor;
    ASSERT_TRUE(compositor.ok());
    std::unique_ptr<WaylandIdle> watch = WaylandIdle::connect(compositor.socket());
    ASSERT_NE(watch, nullptr);
    compositor.idle();
    ASSERT_TRUE(test::waitUntil([&] { return readIdle(*watch) >= WaylandIdle::moment; }));
    compositor.disconnectClients();
    ASSERT_TRUE(test::waitUntil([&] { return !readIdle(*watch).has_value(); }));
}

// A socket that takes connections but never answers: the watch gives up
// after its half second instead of holding the dialog up.
TEST(WaylandIdle, ACompositorThatDoesNotAnswerHoldsNothingUp) {
    test::TempDirectory folder;
    const std::string path = (folder / "wayland-mute").string();
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 8), 0);
    EXPECT_EQ(WaylandIdle::connect(path), nullptr);
    ::close(listening);
}

} // namespace
} // namespace tallowick
