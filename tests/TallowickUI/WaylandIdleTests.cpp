// What a Wayland compositor's idle notices tell of the person's input, on
// a compositor of the test's own: quiet only once it said "idled", counted
// on from then, and in use again at "resumed"; nothing from a compositor
// that does not offer them, does not answer, or has gone, and a
// compositor that did not answer is asked again a second later.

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
#include <filesystem>
#include <string>
#include <utility>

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

// A socket that takes connections but never answers, as a compositor held
// up elsewhere.
struct MuteSocket {
    explicit MuteSocket(std::string at) : path(std::move(at)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    ~MuteSocket() {
        if (fd >= 0)
            ::close(fd);
    }
    MuteSocket(const MuteSocket&) = delete;
    MuteSocket& operator=(const MuteSocket&) = delete;

    std::string path;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
};

// The watch gives up after its half second instead of holding the dialog
// up.
TEST(WaylandIdle, ACompositorThatDoesNotAnswerHoldsNothingUp) {
    test::TempDirectory folder;
    MuteSocket mute((folder / "wayland-mute").string());
    ASSERT_GE(mute.fd, 0);
    WaylandIdle::Failure failure = WaylandIdle::Failure::notOffered;
    EXPECT_EQ(WaylandIdle::connect(mute.path, &failure), nullptr);
    EXPECT_EQ(failure, WaylandIdle::Failure::noAnswer);
}

// The display's name leads first to a compositor that does not answer (or
// to one without idle notices), then to one that offers them: only the
// first is asked again, once the second has passed.
TEST(WaylandIdle, OnDemandAsksAgainOnlyACompositorThatDidNotAnswer) {
    testing::ensureGuiApplication();
    test::TempDirectory folder;
    MuteSocket mute((folder / "wayland-mute").string());
    ASSERT_GE(mute.fd, 0);
    test::FakeCompositor bare({.idleNotify = false});
    ASSERT_TRUE(bare.ok());
    struct Case {
        const char* first;
        std::string firstPath;
        bool askedAgain;
    };
    for (const Case& c : {Case{"a compositor that does not answer", mute.path, true},
                          Case{"a compositor without idle notices", bare.socket(), false}}) {
        SCOPED_TRACE(c.first);
        const std::filesystem::path name = folder / "wayland-session";
        std::filesystem::remove(name);
        std::filesystem::create_symlink(c.firstPath, name);
        WaylandIdle::OnDemand::Clock::time_point now{};
        WaylandIdle::OnDemand session(name.string(), [&] { return now; });
        EXPECT_EQ(session.watch(), nullptr);

        test::FakeCompositor compositor;
        ASSERT_TRUE(compositor.ok());
        std::filesystem::remove(name);
        std::filesystem::create_symlink(compositor.socket(), name);
        now += WaylandIdle::OnDemand::askAgainAfter - 1ms;
        EXPECT_EQ(session.watch(), nullptr) << "asked again within the second";
        now += 1ms;
        WaylandIdle* watch = session.watch();
        EXPECT_EQ(watch != nullptr, c.askedAgain);
        EXPECT_EQ(compositor.notifications().size(), c.askedAgain ? 1u : 0u);
        EXPECT_EQ(session.watch(), watch) << "the same watch, made once";
    }
}

} // namespace
} // namespace tallowick
