// The desktop services of button actions on a desktop of the test's own:
// handlers from private XDG folders, a stub settings program, a fake session
// manager and a fake logind on private buses, the clipboard under Xvfb.

#include "TallowickAgent/LinuxDesktop.hpp"

#include "BannerTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/FakeDBusService.hpp"
#include "Support/VirtualDisplay.hpp"

#include <QCoreApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tallowick {
namespace {

using namespace agenttest;

// Fixture for tests that need the fake desktop exported into this process; each runs alone in a
// child process of its own.
class LinuxDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // In the parent this reruns the test in a child and skips; only the child gets past here.
        if (!runsInProcessOfItsOwn())
            GTEST_SKIP() << "ran in a process of its own";
        // Both private buses must have started, since their addresses are what exportEnvironment
        // and the buses member hand on.
        ASSERT_TRUE(desktop.session.ok() && desktop.system.ok());
        // The environment is exported before the application object exists, so Qt and GLib see the
        // private folders and buses from their first read.
        desktop.exportEnvironment();
        ensureApplication();
        // Made last, after the environment and the application, from the buses member built when
        // the fixture was constructed.
        services = std::make_unique<LinuxDesktop>(buses);
    }

    // Asks to end the session and runs Qt's events until the answer is
    // back: the failure's text, or none.
    std::optional<std::string> endSession(SessionEndRequest request) {
        // The nested optional tells "no answer yet" (outer empty) apart from "answered with
        // success" (inner empty).
        std::optional<std::optional<std::string>> answer;
        services->requestSessionEnd(request, [&](std::optional<std::string> failure) { answer = failure; });
        // A timeout becomes the text "no answer", so it fails any comparison with nullopt instead
        // of passing as success.
        if (!runQtUntil([&] { return answer.has_value(); }))
            return "no answer";
        return *answer;
    }

    FakeDesktop desktop;
    // Declared after desktop, so the buses' addresses exist when this initialiser runs; members
    // are built in declaration order.
    std::shared_ptr<DesktopBuses> buses =
        std::make_shared<DesktopBuses>(desktop.session.address(), desktop.system.address());
    std::unique_ptr<LinuxDesktop> services;
};

TEST_F(LinuxDesktopTest, URLsAndFilesGoToTheirDefaultHandlers) {
    const auto record = desktop.recorder("opened");
    // %u makes the recorder receive the opened URI as its argument; the MimeType list and
    // mimeapps.list make it the default for https and plain text.
    desktop.addDesktopFile("recorder", "Recorder", record.string() + " %u", "x-scheme-handler/https;text/plain;");
    desktop.folder.write("config/mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/https=recorder.desktop\ntext/plain=recorder.desktop\n");
    const auto note = desktop.folder.write("note.txt", "hello\n");

    // The query string has to arrive unchanged as one recorded line.
    EXPECT_TRUE(services->openURL("https://intranet.example/help?a=1"));
    EXPECT_EQ(desktop.waitForRecorded("opened", 1), (std::vector<std::string>{"https://intranet.example/help?a=1"}));
    EXPECT_TRUE(services->openURL("file://" + note.string()));
    const auto opened = desktop.waitForRecorded("opened", 2);
    ASSERT_EQ(opened.size(), 2u);
    // GIO hands a local file over as its path or its URI, as the Exec asks.
    EXPECT_NE(opened[1].find(note.string()), std::string::npos) << opened[1];
    // Nothing handles this scheme: a refusal, not a pretended success.
    EXPECT_FALSE(services->openURL("nohandler-scheme:thing"));
}

TEST_F(LinuxDesktopTest, SettingsLinksOpenTheDesktopsSettingsProgram) {
    // One at a time: two settings programs started together may record
    // their panes in either order.
    EXPECT_TRUE(services->openURL("x-apple.systempreferences:com.apple.wifi-settings-extension"));
    // The stub settings program records the pane it was asked for; the second wait asks for two
    // lines, so it returns only after the second pane is appended.
    EXPECT_EQ(desktop.waitForRecorded("settings", 1), (std::vector<std::string>{"wifi"}));
    EXPECT_TRUE(services->openURL("x-apple.systempreferences:com.apple.Displays-Settings.extension"));
    EXPECT_EQ(desktop.waitForRecorded("settings", 2), (std::vector<std::string>{"wifi", "display"}));
    // A pane this desktop has no counterpart of.
    EXPECT_FALSE(services->openURL("x-apple.systempreferences:com.apple.preference.security?FileVault"));
    // settingsPrograms is static, so the mapping is checked without launching anything; an unknown
    // pane maps to no program.
    EXPECT_TRUE(LinuxDesktop::settingsPrograms("x-apple.systempreferences:nothing").empty());
}

TEST_F(LinuxDesktopTest, ApplicationsStartWithArgumentsAndNeverThroughAShell) {
    const auto record = desktop.recorder("launched");
    // %U is a field code that is dropped; the arguments passed at launch follow --flag.
    const auto file = desktop.addDesktopFile("org.example.Tool", "Tool", record.string() + " --flag %U");
    EXPECT_EQ(services->applicationForID("org.example.Tool"), file.string());
    EXPECT_EQ(services->applicationForID("org.example.Missing"), std::nullopt);

    // nullopt means the launch went through; the second argument would create a file if a shell
    // evaluated it.
    EXPECT_EQ(services->launchApplication(file.string(), {"two words", "$(touch pwned)"}), std::nullopt);
    EXPECT_EQ(desktop.waitForRecorded("launched", 3), (std::vector<std::string>{"--flag", "two words", "$(touch pwned)"}));
    // A plain executable path, not a desktop file, is started directly with its arguments.
    EXPECT_EQ(services->launchApplication(record.string(), {"direct"}), std::nullopt);
    EXPECT_EQ(desktop.waitForRecorded("launched", 4).back(), "direct");
    // The relative path "pwned" would land in the working directory; its absence shows the text
    // was passed as an argument, not run.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    // A program that does not exist gives an error text instead of nullopt.
    EXPECT_TRUE(services->launchApplication((desktop.folder / "missing-program").string(), {}).has_value());
}

TEST(LinuxDesktop, ExecLinesLoseTheirFieldCodes) {
    // %U and %f vanish, leaving "--b=", %% becomes one %, the quotes join "x y" into one argument,
    // and the extra arguments go last.
    EXPECT_EQ(LinuxDesktop::execArguments("tool --a %U --b=%f 100%% \"x y\"", {"more"}),
              (std::vector<std::string>{"tool", "--a", "--b=", "100%", "x y", "more"}));
    // An unclosed quote is reported by throwing rather than by splitting the line some other way.
    EXPECT_THROW(LinuxDesktop::execArguments("tool \"unclosed", {}), std::runtime_error);
}

// A fake service in JSON: a bus name to own, and keys of object path plus method, each answered
// with an empty reply.
const char* const sessionManager = R"({"names": ["org.gnome.SessionManager"], "methods": {
    "/org/gnome/SessionManager org.gnome.SessionManager.Reboot": {},
    "/org/gnome/SessionManager org.gnome.SessionManager.Shutdown": {},
    "/org/gnome/SessionManager org.gnome.SessionManager.Logout": {}}})";

// session/auto is logind's path for the caller's own session, where logout ends up when no session
// manager answers.
const char* const logind = R"({"names": ["org.freedesktop.login1"], "methods": {
    "/org/freedesktop/login1 org.freedesktop.login1.Manager.Reboot": {},
    "/org/freedesktop/login1 org.freedesktop.login1.Manager.PowerOff": {},
    "/org/freedesktop/login1/session/auto org.freedesktop.login1.Session.Terminate": {}}})";

TEST_F(LinuxDesktopTest, TheSessionManagerEndsTheSessionAndLogindShutsDownAtOnce) {
    test::FakeDBusService manager(desktop.session.address(), sessionManager);
    test::FakeDBusService login(desktop.system.address(), logind);
    ASSERT_TRUE(manager.ok() && login.ok()) << manager.failure() << login.failure();

    // Five requests: restart, both logouts and shutdown go to the session manager, logout and
    // logoutNow differing only in Logout's mode argument (0, then 1); shutdownNow goes straight to
    // logind.
    for (SessionEndRequest request : {SessionEndRequest::restart, SessionEndRequest::logout, SessionEndRequest::logoutNow,
                                      SessionEndRequest::shutdown, SessionEndRequest::shutdownNow})
        EXPECT_EQ(endSession(request), std::nullopt) << eventCode(request);
    std::vector<std::string> calls;
    for (const auto& call : manager.calls())
        calls.push_back(call.member + call.args);
    EXPECT_EQ(calls, (std::vector<std::string>{"Reboot[]", "Logout[0]", "Logout[1]", "Shutdown[]"}));
    ASSERT_EQ(login.calls().size(), 1u);
    // PowerOff's argument is true, the same value the logind-only test below sees for Reboot and
    // PowerOff.
    EXPECT_EQ(login.calls()[0].member + login.calls()[0].args, "PowerOff[true]");

    // The session manager refuses: its error is the answer.
    ASSERT_TRUE(manager.setMethod("/org/gnome/SessionManager org.gnome.SessionManager.Reboot",
                                  R"({"error": ["org.gnome.SessionManager.NotInInitialization", "not now"]})"));
    // The failure text is the D-Bus error name, a colon and a space, then the error's message.
    EXPECT_EQ(endSession(SessionEndRequest::restart),
              "org.gnome.SessionManager.NotInInitialization: not now");
}

TEST_F(LinuxDesktopTest, WithoutASessionManagerLogindDoesIt) {
    test::FakeDBusService login(desktop.system.address(), logind);
    ASSERT_TRUE(login.ok()) << login.failure();
    // With only logind on the bus, restart and shutdown go to its manager object and logout
    // terminates the caller's own session.
    EXPECT_EQ(endSession(SessionEndRequest::restart), std::nullopt);
    EXPECT_EQ(endSession(SessionEndRequest::logout), std::nullopt);
    EXPECT_EQ(endSession(SessionEndRequest::shutdown), std::nullopt);
    std::vector<std::string> calls;
    for (const auto& call : login.calls())
        calls.push_back(call.path + " " + call.member + call.args);
    EXPECT_EQ(calls, (std::vector<std::string>{"/org/freedesktop/login1 Reboot[true]",
                                               "/org/freedesktop/login1/session/auto Terminate[]",
                                               "/org/freedesktop/login1 PowerOff[true]"}));
}

// Restarting may wait for the user to answer the system's password
// prompt: meanwhile the main thread goes on, and the answer, when it
// comes, is what counts, however late.
TEST_F(LinuxDesktopTest, ARequestWaitingForTheUserLeavesTheMainThreadFree) {
    // "hold" leaves each call unanswered until the test calls release with the reply.
    test::FakeDBusService login(desktop.system.address(), R"({"names": ["org.freedesktop.login1"], "methods": {
        "/org/freedesktop/login1 org.freedesktop.login1.Manager.Reboot": {"hold": true},
        "/org/freedesktop/login1 org.freedesktop.login1.Manager.PowerOff": {"hold": true}}})");
    ASSERT_TRUE(login.ok()) << login.failure();
    struct Case {
        SessionEndRequest request;
        std::string method;
        std::string reply;
        std::optional<std::string> failure;
    };
    // The second case's error reply must still reach the callback as failure text, however late it
    // comes.
    const Case cases[] = {
        {SessionEndRequest::restart, "Reboot", "{}", std::nullopt},
        {SessionEndRequest::shutdownNow, "PowerOff",
         R"({"error": ["org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "cancelled"]})",
         "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired: cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        std::optional<std::optional<std::string>> answer;
        services->requestSessionEnd(c.request, [&](std::optional<std::string> failure) { answer = failure; });
        // The call has reached logind and waits there; the thread is back.
        ASSERT_TRUE(runQtUntil([&] { return login.calls(c.method).size() == 1; }));
        bool ranMeanwhile = false;
        // A queued call runs only when control is back in the event loop, so its running shows the
        // request does not block the main thread.
        QMetaObject::invokeMethod(qApp, [&] { ranMeanwhile = true; }, Qt::QueuedConnection);
        ASSERT_TRUE(runQtUntil([&] { return ranMeanwhile; }));
        // Still no answer: the held reply has not come back yet.
        EXPECT_FALSE(answer.has_value());
        // The release key repeats the path-plus-method format of the service description above.
        ASSERT_TRUE(login.release("/org/freedesktop/login1 org.freedesktop.login1.Manager." + c.method, c.reply));
        ASSERT_TRUE(runQtUntil([&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.failure);
    }
}

TEST_F(LinuxDesktopTest, NeitherServiceGivesTheBusError) {
    // No fake service is started, so neither the session manager nor logind is on the buses.
    const auto failure = endSession(SessionEndRequest::logoutNow);
    ASSERT_TRUE(failure.has_value());
    // rfind at position 0 checks for a prefix; the message after it is left unchecked.
    EXPECT_EQ(failure->rfind("org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u) << *failure;
}

// Runs in a child of the test program (below): the X keyboard library reads
// a buffer with strndup past what the sanitizer's strict string checks allow.
TEST(LinuxDesktopClipboard, PasteOnTheDisplay) {
    // Set only by CopiedTextCanBePastedElsewhere for its child; a plain run of the program skips
    // here.
    const char* display = std::getenv("TALLOWICK_CLIPBOARD_DISPLAY");
    if (!display)
        GTEST_SKIP() << "runs inside CopiedTextCanBePastedElsewhere";
    // No runsInProcessOfItsOwn here: the child was started with a filter naming only this test.
    FakeDesktop desktop;
    desktop.exportEnvironment();
    ensureApplication(std::string(display));
    // Confirms the child is on the X display, where xclip can reach its clipboard, and not
    // offscreen.
    ASSERT_EQ(QGuiApplication::platformName(), QLatin1String("xcb"));
    auto buses = std::make_shared<DesktopBuses>(desktop.session.address(), desktop.system.address());
    LinuxDesktop services(buses);
    // ASCII mixed with non-ASCII characters, so the pasted comparison checks the encoding too.
    services.copyToClipboard("ticket 42 — ünïcode");

    // xclip asks the owner (this process) for the text: keep answering.
    const auto pasted = desktop.folder / "pasted";
    // Runs in the background because this process owns the copied text, and the request can be
    // answered only while the loop below runs Qt's events.
    test::BackgroundProcess xclip("/bin/sh", {"-c", "xclip -o -selection clipboard > " + pasted.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<int> status;
    while (!status && std::chrono::steady_clock::now() < deadline) {
        // Alternates up to 20 ms of events with a 10 ms wait for xclip, until it exits or 20
        // seconds pass; on timeout status stays empty and the assert fails.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        status = xclip.waitFor(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(status, 0);
    std::ifstream in(pasted);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "ticket 42 — ünïcode");
}

TEST(LinuxDesktopClipboard, CopiedTextCanBePastedElsewhere) {
    // The display whose name the child gets in TALLOWICK_CLIPBOARD_DISPLAY.
    test::VirtualDisplay display;
    ASSERT_TRUE(display.ok());
    // Leak checks are off for the child, and any sanitizer report aborts it, which shows as a
    // nonzero status.
    std::string sanitizer = "detect_leaks=0:abort_on_error=1";
    test::ChildOptions options;
    options.extraEnvironment = {"TALLOWICK_CLIPBOARD_DISPLAY=" + display.name(), "ASAN_OPTIONS=" + sanitizer};
    const test::ChildResult child =
        test::runChild("/proc/self/exe", {"--gtest_filter=LinuxDesktopClipboard.PasteOnTheDisplay"}, options);
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    // The pass line rules out a child that ran no test at all and still exited with 0.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
}

} // namespace
} // namespace tallowick
