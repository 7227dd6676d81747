// The daemon restarted under the person's eyes (an upgrade's restart, a
// crash and the service starting it again): the real daemon, the real
// agent on a display of the test's own and a waiting `tallowick show`.
// The dialog stays on screen, no second window opens, a form half filled
// keeps what was typed, an answer given while the daemon was away reaches
// the caller once it is back, and the caller gets one answer with the exit
// status it would have had.

#include "EndToEndSupport.hpp"

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

namespace tallowick::endtoend {
namespace {

using RestartEndToEnd = AliceDesktop;

// How many visible windows' names match.
std::size_t windowsNamed(const Desktop& desktop, const std::string& pattern)
{
    const test::ChildResult found = desktop.xdotool({"search", "--onlyvisible", "--name", pattern});
    std::istringstream lines(found.out);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);)
        count += !line.empty();
    return count;
}

// The button, or a field's value, of a result `show` printed.
std::string printedButton(const std::string& out)
{
    const Value json = parseJSON(out);
    const Reader reader(json);
    return reader.keyed().string("button");
}
std::string printedField(const std::string& out, const std::string& field)
{
    const Value json = parseJSON(out);
    const Reader reader(json);
    return reader.keyed().at("fields").keyed().string(field);
}

// Both ways a daemon ends: told to (an upgrade's restart), and killed (a
// crash, after which its service starts it again).
TEST_F(RestartEndToEnd, TheDialogStaysAndItsCallerGetsTheAnswerOnce)
{
    auto agent = startAgent();
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        const std::string title = "Restart " + std::to_string(signal);
        BackgroundCommand show(daemon, {"show", "--title", title, "--button2", "Later"});
        const std::string window = desktop.display().waitForWindow("^" + title + "$", std::chrono::seconds(60));
        ASSERT_FALSE(window.empty()) << logs(agent.get());

        EXPECT_EQ(daemon.stop(signal), signal == SIGTERM ? 0 : 128 + SIGKILL);
        // The log the harness reads is the new daemon's from here on.
        daemon.start();
        // The agent comes back by itself, and its run with it.
        ASSERT_TRUE(waitUntil([&] { return daemon.countLog("Handing the run back") == 1; }, std::chrono::seconds(90)))
            << logs(agent.get());
        EXPECT_EQ(windowsNamed(desktop, "^" + title + "$"), 1u) << "no second window";
        EXPECT_FALSE(show.result(std::chrono::milliseconds(0))) << "the caller still waits";

        ASSERT_TRUE(desktop.answer("^" + title + "$")) << logs(agent.get());
        const auto shown = show.result(std::chrono::seconds(60));
        ASSERT_TRUE(shown) << "show did not end\n" << logs(agent.get());
        EXPECT_EQ(shown->status, 0) << shown->out;
        EXPECT_EQ(printedButton(shown->out), "button1");
        EXPECT_EQ(daemon.countLog("Result: button button=button1"), 1u) << "answered once, in the new daemon";
    }
    EXPECT_TRUE(agent->running());
}

// What is typed before the restart is still in the form after it; the
// rest is typed then, and the answer holds all of it.
TEST_F(RestartEndToEnd, AFormHalfFilledKeepsItsValues)
{
    auto agent = startAgent();
    const std::string form = R"({"ID": "register", "Title": "Register", "Fields": [{"ID": "name", "Label": "Name"}],
        "Buttons": [{"ID": "send", "Label": "Send", "Role": "primary"}]})";
    BackgroundCommand show(daemon, {"show", "--json", form});
    const std::string window = desktop.display().waitForWindow("^Register$", std::chrono::seconds(60));
    ASSERT_FALSE(window.empty()) << logs(agent.get());
    ASSERT_TRUE(desktop.display().waitUntilActive(window));
    // The field has the keyboard from the start.
    desktop.xdotool({"type", "--delay", "15", "Ada"});

    EXPECT_EQ(daemon.stop(SIGTERM), 0);
    daemon.start();
    ASSERT_TRUE(waitUntil([&] { return daemon.countLog("Handing the run back") == 1; }, std::chrono::seconds(90)))
        << logs(agent.get());
    desktop.xdotool({"type", "--delay", "15", " Lovelace"});
    ASSERT_TRUE(desktop.answer("^Register$")) << logs(agent.get());
    const auto shown = show.result(std::chrono::seconds(60));
    ASSERT_TRUE(shown) << "show did not end\n" << logs(agent.get());
    EXPECT_EQ(shown->status, 0) << shown->out;
    EXPECT_EQ(printedField(shown->out, "name"), "Ada Lovelace") << shown->out;
}

// The person answers while there is no daemon: the window closes, the
// answer is kept, and the daemon that comes back gets it without asking
// anybody again. A dialog shown after that is shown as ever.
TEST_F(RestartEndToEnd, AnAnswerGivenWhileTheDaemonIsDownReachesTheCallerOnceItIsBack)
{
    auto agent = startAgent();
    BackgroundCommand show(daemon, {"show", "--title", "Hello", "--button2", "Later"});
    const std::string window = desktop.display().waitForWindow("^Hello$", std::chrono::seconds(60));
    ASSERT_FALSE(window.empty()) << logs(agent.get());

    EXPECT_EQ(daemon.stop(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(desktop.answer("^Hello$")) << agent->log();
    EXPECT_FALSE(show.result(std::chrono::milliseconds(0))) << "the caller waits for the daemon";
    daemon.start();
    const auto shown = show.result(std::chrono::seconds(90));
    ASSERT_TRUE(shown) << "show did not end\n" << logs(agent.get());
    EXPECT_EQ(shown->status, 0) << shown->out;
    EXPECT_EQ(printedButton(shown->out), "button1");
    EXPECT_FALSE(desktop.windowShown("^Hello$")) << "nobody is asked again";
    EXPECT_EQ(daemon.countLog("Result: button button=button1"), 1u);
    EXPECT_EQ(daemon.countLog("Presenting 'cli-"), 1u) << "presented once, handed back once";

    BackgroundCommand next(daemon, {"show", "--title", "Hello again", "--priority", "critical"});
    ASSERT_TRUE(desktop.answer("^Hello again$")) << logs(agent.get());
    const auto again = next.result();
    ASSERT_TRUE(again) << "show did not end";
    EXPECT_EQ(again->status, 0) << again->out;
}

} // namespace
} // namespace tallowick::endtoend
