// Banners through the real programs: `tallowick show --style banner` as the
// console user, the daemon, and the user's agent posting to a real
// notification server (dunst on the user's session bus and the test's
// display, driven with dunstctl). Each reaction of the user or the server
// ends the command with its exit code; without a server the banner is a
// window.

#include "EndToEndSupport.hpp"
#include "Support/DunstServer.hpp"

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tallowick::endtoend {
namespace {


std::string outcomeOf(const std::string& out) {
    const Value json = parseJSON(out);
    return Reader(json).keyed().string("outcome");
}

class BannerEndToEnd : public AliceDesktop {
protected:
    // `show` of a banner with two buttons and a Markdown message. Critical,
    // so the agent takes one banner right after another (it asks for a
    // pause after each dialog otherwise).
    std::vector<std::string> banner(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"show", "--style", "banner", "--priority", "critical",
                                              "--title", "Restart needed",
                                              "--message", "**Save** your work & see [the notes](https://example.com/n)",
                                              "--button1", "Restart now", "--button2", "Later"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return arguments;
    }

    std::string logs() { return AliceDesktop::logs(agent.get()); }

    std::unique_ptr<test::AgentProcess> agent;
};

TEST_F(BannerEndToEnd, EachReactionToTheNotificationIsTheCommandsExitCode) {
    test::DunstServer dunst(desktop.display().name(), bus->address(), asAlice());
    ASSERT_TRUE(dunst.ok());
    agent = startAgent();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(daemon.waitForLog("Agent connected: aqua uid=1001 user=alice"));
    EXPECT_EQ(daemon.countLog("notifications=true"), 1u);

    struct Case {
        const char* name;
        std::function<bool(test::DunstServer&)> react;
        int exitCode;
        const char* outcome;
    };
    const Case cases[] = {
        {"the second button from the menu", [](auto& d) { return d.pick("Later"); }, 2, "button"},
        // The click itself presses nothing: the choices come back as a
        // window, whose Return presses the primary button.
        {"a click on the notification, then Return in its window",
         [this](auto& d) { return d.clickDefault() && desktop.press("^Restart needed$", "Return"); }, 0, "button"},
        {"closed by the user", [](auto& d) { return d.closeLatest(); }, 5, "dismissed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BackgroundCommand show(daemon, banner());
        ASSERT_TRUE(dunst.waitForDisplayed(1)) << logs();
        ASSERT_TRUE(c.react(dunst));
        const auto shown = show.result();
        ASSERT_TRUE(shown) << "show did not end";
        EXPECT_EQ(shown->status, c.exitCode) << shown->out;
        EXPECT_EQ(outcomeOf(shown->out), c.outcome);
        EXPECT_TRUE(dunst.waitForDisplayed(0));
    }
    const std::vector<std::string> bodies = dunst.historyBodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_EQ(bodies.front(), "Save your work &amp; see the notes");
}

// A banner outlives a restart of the daemon as a dialog does: it stays on
// the notification server, no second one is posted, and the person's
// reaction reaches the caller through the daemon that came back.
TEST_F(BannerEndToEnd, ABannerStaysAcrossARestartOfTheDaemon) {
    test::DunstServer dunst(desktop.display().name(), bus->address(), asAlice());
    ASSERT_TRUE(dunst.ok());
    agent = startAgent();
    ASSERT_FALSE(HasFailure());
    BackgroundCommand show(daemon, banner());
    ASSERT_TRUE(dunst.waitForDisplayed(1)) << logs();

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    daemon.start();
    ASSERT_TRUE(waitUntil([&] { return daemon.countLog("Handing the run back") == 1; }, std::chrono::seconds(90)))
        << logs();
    EXPECT_TRUE(dunst.waitForDisplayed(1)) << "one banner, the first";
    ASSERT_TRUE(dunst.pick("Later"));
    const auto shown = show.result();
    ASSERT_TRUE(shown) << "show did not end";
    EXPECT_EQ(shown->status, 2) << shown->out;
    EXPECT_EQ(outcomeOf(shown->out), "button");
    EXPECT_EQ(daemon.countLog("Result: button button=button2"), 1u);
}

TEST_F(BannerEndToEnd, ATimeOutGivesFourAndAServerThatGoesGivesFive) {
    test::DunstServer dunst(desktop.display().name(), bus->address(), asAlice());
    ASSERT_TRUE(dunst.ok());
    agent = startAgent();
    ASSERT_FALSE(HasFailure());

    BackgroundCommand timed(daemon, banner({"--timeout", "2"}));
    ASSERT_TRUE(dunst.waitForDisplayed(1)) << logs();
    const auto timedOut = timed.result();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->status, 4) << timedOut->out;
    EXPECT_TRUE(dunst.waitForDisplayed(0));

    BackgroundCommand waiting(daemon, banner());
    ASSERT_TRUE(dunst.waitForDisplayed(1)) << logs();
    dunst.kill();
    const auto gone = waiting.result();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 5) << gone->out;
    EXPECT_EQ(outcomeOf(gone->out), "dismissed");
    EXPECT_TRUE(agent->running());
}

TEST_F(BannerEndToEnd, WithoutANotificationServerTheBannerIsAWindow) {
    agent = startAgent();
    ASSERT_FALSE(HasFailure());
    BackgroundCommand show(daemon, banner());
    EXPECT_TRUE(daemon.waitForLog("Notifications not allowed; showing banner as window", std::chrono::seconds(60)))
        << logs();
    ASSERT_TRUE(desktop.press("^Restart needed$", "Return")) << agent->log();
    const auto shown = show.result();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 0) << shown->out;
}

} // namespace
} // namespace tallowick::endtoend
