// What the activity monitor reads of a desktop of the test's own: idle
// inhibitors from a fake logind and a fake session manager on private
// buses, and the focused full-screen window of a real program on Xvfb with
// openbox.

#include "TallowickAgent/ActivityMonitor.hpp"
#include "TallowickAgent/DesktopActivityProbes.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include "BannerTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/Polling.hpp"
#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/FakeDBusService.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <map>
#include <csignal>
#include <memory>
#include <thread>

namespace tallowick {
namespace {

using namespace agenttest;

// The answer to a question, once the desktop has been read; none when it
// did not come.
std::optional<Readiness> answerOf(ActivityMonitor& monitor) {
    auto answer = std::make_shared<std::optional<Readiness>>();
    monitor.readiness(Priority::normal, 0, true, [answer](Readiness readiness) { *answer = std::move(readiness); });
    runQtUntil([&] { return answer->has_value(); });
    return *answer;
}

// The probes' reading of the inhibitors, once it has come.
std::optional<std::vector<DisplayInhibitor>> inhibitorsOf(ActivityProbes& probes) {
    auto answer = std::make_shared<std::optional<std::optional<std::vector<DisplayInhibitor>>>>();
    probes.displayInhibitors([answer](std::optional<std::vector<DisplayInhibitor>> holders) { *answer = std::move(holders); });
    EXPECT_TRUE(runQtUntil([&] { return answer->has_value(); })) << "the reading never ended";
    return answer->value_or(std::nullopt);
}

class DesktopActivityProbesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!runsInProcessOfItsOwn())
            GTEST_SKIP() << "ran in a process of its own";
        ASSERT_TRUE(desktop.session.ok() && desktop.system.ok());
        desktop.exportEnvironment();
        ::unsetenv("DISPLAY");
        ensureApplication();
        // The watch reads the environment on a thread of its own: it starts
        // once the environment is what the test wants.
        watch = std::make_shared<ScreenSaverInhibitions>(desktop.session.address());
        probes = std::make_shared<DesktopActivityProbes>(buses, "/proc", watch);
        ASSERT_TRUE(test::waitUntil([&] { return watch->watching(); }));
    }

    std::optional<Readiness> readiness() {
        ActivityMonitor monitor(probes, clock);
        monitor.lastSessionEvent = Date{0};
        return answerOf(monitor);
    }

    ManualClock clock{Date{1000}};

    FakeDesktop desktop;
    std::shared_ptr<DesktopBuses> buses =
        std::make_shared<DesktopBuses>(desktop.session.address(), desktop.system.address());
    std::shared_ptr<ScreenSaverInhibitions> watch;
    std::shared_ptr<DesktopActivityProbes> probes;
};

std::string logindWith(const std::string& inhibitors) {
    return R"json({"names": ["org.freedesktop.login1"], "methods": {
        "/org/freedesktop/login1 org.freedesktop.login1.Manager.ListInhibitors":
            {"signature": "a(ssssuu)", "reply": [)json" + inhibitors + "]}}}";
}

TEST_F(DesktopActivityProbesTest, AnIdleInhibitorOfAListedApplicationMeansPresenting) {
    desktop.addDesktopFile("us.zoom.Zoom", "Zoom Meetings", "/bin/true %U");
    // A program of that application, as the desktop started it.
    test::BackgroundProcess meeting("/bin/sleep", {"60"},
                                    {{"GIO_LAUNCHED_DESKTOP_FILE=" + (desktop.folder / "data/applications/us.zoom.Zoom.desktop").string()}});
    const std::string pid = std::to_string(meeting.pid());
    test::FakeDBusService logind(desktop.system.address(),
                                 logindWith(R"([["sleep", "Updater", "updating", "block", 1000, 1],
                                               ["idle:sleep", "Zoom", "Meeting", "block", 1000, )" + pid + "]]"));
    ASSERT_TRUE(logind.ok()) << logind.failure();
    // /proc/<pid>/environ is the program's once it has started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto holders = inhibitorsOf(*probes);
    ASSERT_TRUE(holders.has_value());
    ASSERT_EQ(holders->size(), 1u);
    ASSERT_TRUE(holders->at(0).application.has_value());
    EXPECT_EQ(holders->at(0).application->bundleID, "us.zoom.Zoom");
    EXPECT_EQ(holders->at(0).processName, "sleep");
    EXPECT_EQ(readiness(), (Readiness{false, "presenting (Zoom Meetings)"}));
}

TEST_F(DesktopActivityProbesTest, AListedProcessNameCountsWithoutAnApplication) {
    test::FakeDBusService logind(desktop.system.address(),
                                 logindWith(R"([["idle", "caphost", "Meeting", "block", 1000, 0]])"));
    ASSERT_TRUE(logind.ok()) << logind.failure();
    EXPECT_EQ(readiness(), (Readiness{false, "presenting (caphost)"}));
}

TEST_F(DesktopActivityProbesTest, TheSessionManagersIdleInhibitorsCountToo) {
    desktop.addDesktopFile("org.libreoffice.LibreOffice.impress", "LibreOffice Impress", "/bin/true --impress %U");
    test::FakeDBusService manager(desktop.session.address(), R"({"names": ["org.gnome.SessionManager"], "methods": {
        "/org/gnome/SessionManager org.gnome.SessionManager.GetInhibitors":
            {"signature": "ao", "reply": [["/org/gnome/SessionManager/Inhibitor1", "/org/gnome/SessionManager/Inhibitor2"]]},
        "/org/gnome/SessionManager/Inhibitor1 org.gnome.SessionManager.Inhibitor.GetFlags": {"signature": "u", "reply": [4]},
        "/org/gnome/SessionManager/Inhibitor1 org.gnome.SessionManager.Inhibitor.GetAppId": {"signature": "s", "reply": ["vlc"]},
        "/org/gnome/SessionManager/Inhibitor2 org.gnome.SessionManager.Inhibitor.GetFlags": {"signature": "u", "reply": [12]},
        "/org/gnome/SessionManager/Inhibitor2 org.gnome.SessionManager.Inhibitor.GetAppId":
            {"signature": "s", "reply": ["org.libreoffice.LibreOffice.impress.desktop"]}}})");
    ASSERT_TRUE(manager.ok()) << manager.failure();
    // Inhibitor1 only suspends (4); Inhibitor2 also keeps the screen on (8).
    EXPECT_EQ(readiness(), (Readiness{false, "presenting (LibreOffice Impress)"}));
}

// Inhibitions taken through org.freedesktop.ScreenSaver, against a stand-in
// of the service that answers as KDE's screen locker and light-locker do (a
// cookie per Inhibit): an inhibition holds until it is released or its
// program leaves the bus.
TEST_F(DesktopActivityProbesTest, ScreenSaverInhibitionsOfAListedApplicationMeanPresenting) {
    test::FakeDBusService screenSaver(desktop.session.address(), R"({"names": ["org.freedesktop.ScreenSaver"], "methods": {
        "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.Inhibit": {"signature": "u", "reply": [7]},
        "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.UnInhibit": {}}})");
    ASSERT_TRUE(screenSaver.ok()) << screenSaver.failure();
    auto startPlayer = [&] {
        // A player as the desktop starts "vlc"; it names itself as VLC does.
        auto player = std::make_unique<test::BackgroundProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{TALLOWICK_SOURCE_DIR "/tests/Support/fakes/inhibit_client.py",
                                     desktop.session.address(), "VLC media player"},
            test::BackgroundProcess::Options{{"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/vlc.desktop"}});
        EXPECT_EQ(player->readLine(std::chrono::seconds(30)), "ready");
        return player;
    };
    auto ask = [](test::BackgroundProcess& player, const std::string& command) {
        player.writeLine(command);
        return player.readLine(std::chrono::seconds(30)).value_or("no answer");
    };
    auto busyAs = [&](const Readiness& expected) {
        return test::waitUntil([&] { return readiness() == expected; });
    };
    const Readiness presenting{false, "presenting (vlc)"};
    const Readiness ready{true, std::nullopt};

    auto player = startPlayer();
    EXPECT_TRUE(busyAs(ready));
    EXPECT_EQ(ask(*player, "inhibit"), "7");
    EXPECT_TRUE(busyAs(presenting));
    const auto holders = inhibitorsOf(*probes);
    ASSERT_TRUE(holders && holders->size() == 1u);
    EXPECT_EQ(holders->at(0).processName, "python3");
    EXPECT_EQ(ask(*player, "uninhibit"), "ok");
    EXPECT_TRUE(busyAs(ready));

    // Leaving the bus ends its inhibition.
    EXPECT_EQ(ask(*player, "inhibit"), "7");
    EXPECT_TRUE(busyAs(presenting));
    player.reset();
    EXPECT_TRUE(busyAs(ready));
}

// Several programs hold inhibitions, then the session bus answers nothing
// any more (its daemon is stopped): a readiness question still names their
// application, since each holder's process was taken when its Inhibit was
// seen. Answering asks nothing of that bus or of the holders; logind and
// the session manager are asked on a bus that answers.
TEST_F(DesktopActivityProbesTest, ScreenSaverHoldersAreKnownWithoutAskingTheBus) {
    constexpr int playerCount = 5;
    std::string cases;
    for (int i = 1; i <= playerCount; ++i)
        cases += std::string(i > 1 ? "," : "") + R"({"args": ["Player )" + std::to_string(i) +
                 R"(", "Playing"], "signature": "u", "reply": [)" + std::to_string(i) + "]}";
    test::FakeDBusService screenSaver(desktop.session.address(), R"({"names": ["org.freedesktop.ScreenSaver"], "methods": {
        "/org/freedesktop/ScreenSaver org.freedesktop.ScreenSaver.Inhibit": {"cases": [)" + cases + "]}}}");
    ASSERT_TRUE(screenSaver.ok()) << screenSaver.failure();
    auto watch = std::make_shared<ScreenSaverInhibitions>(desktop.session.address());
    ASSERT_TRUE(test::waitUntil([&] { return watch->watching(); }));
    auto probes = std::make_shared<DesktopActivityProbes>(
        std::make_shared<DesktopBuses>(desktop.system.address(), desktop.system.address()), "/proc", watch);

    std::vector<std::unique_ptr<test::BackgroundProcess>> players;
    for (int i = 1; i <= playerCount; ++i) {
        // Players as the desktop starts "vlc".
        players.push_back(std::make_unique<test::BackgroundProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{TALLOWICK_SOURCE_DIR "/tests/Support/fakes/inhibit_client.py",
                                     desktop.session.address(), "Player " + std::to_string(i)},
            test::BackgroundProcess::Options{{"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/vlc.desktop"}}));
        ASSERT_EQ(players.back()->readLine(std::chrono::seconds(30)), "ready");
        ASSERT_TRUE(players.back()->writeLine("inhibit"));
        ASSERT_EQ(players.back()->readLine(std::chrono::seconds(30)), std::to_string(i));
    }
    ASSERT_TRUE(test::waitUntil([&] {
        const auto holders = watch->holders();
        return holders.size() == playerCount &&
               std::all_of(holders.begin(), holders.end(), [](const auto& holder) { return holder.pid.has_value(); });
    }));

    const pid_t bus = desktop.session.pid();
    ASSERT_EQ(::kill(bus, SIGSTOP), 0);
    // The bus goes on however the test ends, so that everything on it can end.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{bus};
    ASSERT_TRUE(test::waitUntil([&] {
        const std::optional<std::string> stat = readSmallFile("/proc/" + std::to_string(bus) + "/stat");
        return stat && stat->find(") T ") != std::string::npos;
    }));

    ActivityMonitor monitor(probes, clock);
    monitor.lastSessionEvent = Date{0};
    EXPECT_EQ(answerOf(monitor), (Readiness{false, "presenting (vlc)"}));
    const auto holders = inhibitorsOf(*probes);
    ASSERT_TRUE(holders.has_value());
    EXPECT_EQ(holders->size(), static_cast<std::size_t>(playerCount));
}

// Neither logind nor the session manager ever answers. Questions are
// answered all the same, once their calls have used up their 2 s: nobody
// counts as busy. A second question is asked while the first waits, and a
// critical one is answered at once.
TEST_F(DesktopActivityProbesTest, SourcesThatNeverAnswerStillGiveAnAnswer) {
    test::FakeDBusService logind(desktop.system.address(), R"({"names": ["org.freedesktop.login1"], "methods": {
        "/org/freedesktop/login1 org.freedesktop.login1.Manager.ListInhibitors": {"hold": true}}})");
    test::FakeDBusService manager(desktop.session.address(), R"({"names": ["org.gnome.SessionManager"], "methods": {
        "/org/gnome/SessionManager org.gnome.SessionManager.GetInhibitors": {"hold": true}}})");
    ASSERT_TRUE(logind.ok()) << logind.failure();
    ASSERT_TRUE(manager.ok()) << manager.failure();
    ActivityMonitor monitor(probes, clock);
    monitor.lastSessionEvent = Date{0};
    std::map<std::string, Readiness> answers;
    auto ask = [&](const std::string& name, Priority priority) {
        monitor.readiness(priority, 0, true, [&answers, name](Readiness readiness) { answers[name] = readiness; });
    };

    ask("first", Priority::normal);
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(runQtUntil([&] { return logind.calls("ListInhibitors").size() == 1; }));
    ask("critical", Priority::critical);
    ask("second", Priority::normal);
    ASSERT_TRUE(runQtUntil([&] { return answers.size() == 3; }));
    const Readiness ready{true, std::nullopt};
    EXPECT_EQ(answers, (std::map<std::string, Readiness>{{"critical", ready}, {"first", ready}, {"second", ready}}));
    EXPECT_EQ(logind.calls("ListInhibitors").size(), 2u);
    EXPECT_EQ(manager.calls("GetInhibitors").size(), 2u);
}

// Every call of a question is on its way before any of them has answered:
// logind's and the session manager's at once, then both calls for each of
// the session manager's inhibitors at once; the main thread goes on
// meanwhile. The answer comes when the last reply is in. (Calls may take as
// long as they need here, so calls made one after another would never all
// be seen.)
TEST_F(DesktopActivityProbesTest, AQuestionMakesItsCallsAtOnceAndAnswersWhenTheLastReplyIsIn) {
    desktop.addDesktopFile("org.libreoffice.LibreOffice.impress", "LibreOffice Impress", "/bin/true --impress %U");
    test::FakeDBusService logind(desktop.system.address(), R"({"names": ["org.freedesktop.login1"], "methods": {
        "/org/freedesktop/login1 org.freedesktop.login1.Manager.ListInhibitors": {"hold": true}}})");
    const std::string inhibitor = " org.gnome.SessionManager.Inhibitor.";
    const std::string first = "/org/gnome/SessionManager/Inhibitor1";
    const std::string second = "/org/gnome/SessionManager/Inhibitor2";
    test::FakeDBusService manager(desktop.session.address(), R"({"names": ["org.gnome.SessionManager"], "methods": {
        "/org/gnome/SessionManager org.gnome.SessionManager.GetInhibitors":
            {"signature": "ao", "reply": [[")" + first + R"(", ")" + second + R"("]]},
        ")" + first + inhibitor + R"(GetFlags": {"hold": true},
        ")" + first + inhibitor + R"(GetAppId": {"hold": true},
        ")" + second + inhibitor + R"(GetFlags": {"hold": true},
        ")" + second + inhibitor + R"(GetAppId": {"hold": true}}})");
    ASSERT_TRUE(logind.ok()) << logind.failure();
    ASSERT_TRUE(manager.ok()) << manager.failure();
    auto patient = std::make_shared<DesktopActivityProbes>(
        buses, "/proc", std::make_shared<ScreenSaverInhibitions>(desktop.session.address()), std::chrono::minutes(10));
    ActivityMonitor monitor(patient, clock);
    monitor.lastSessionEvent = Date{0};
    auto answer = std::make_shared<std::optional<Readiness>>();
    monitor.readiness(Priority::normal, 0, true, [answer](Readiness readiness) { *answer = std::move(readiness); });

    ASSERT_TRUE(runQtUntil([&] {
        return logind.calls("ListInhibitors").size() == 1 && manager.calls("GetFlags").size() == 2 &&
               manager.calls("GetAppId").size() == 2;
    }));
    // The main thread is free while the question waits.
    bool ranMeanwhile = false;
    QMetaObject::invokeMethod(qApp, [&] { ranMeanwhile = true; }, Qt::QueuedConnection);
    ASSERT_TRUE(runQtUntil([&] { return ranMeanwhile; }));
    EXPECT_FALSE(answer->has_value());
    ASSERT_TRUE(logind.release("/org/freedesktop/login1 org.freedesktop.login1.Manager.ListInhibitors",
                               R"json({"signature": "a(ssssuu)", "reply": [[]]})json"));
    // Inhibitor1 only suspends (4); Inhibitor2 also keeps the screen on (8).
    ASSERT_TRUE(manager.release(first + inhibitor + "GetFlags", R"({"signature": "u", "reply": [4]})"));
    ASSERT_TRUE(manager.release(first + inhibitor + "GetAppId", R"({"signature": "s", "reply": ["vlc"]})"));
    ASSERT_TRUE(manager.release(second + inhibitor + "GetAppId",
                                R"({"signature": "s", "reply": ["org.libreoffice.LibreOffice.impress.desktop"]})"));
    // The last reply comes behind the others on the same connection: an
    // answer given before it would have found nobody busy.
    ASSERT_TRUE(manager.release(second + inhibitor + "GetFlags", R"({"signature": "u", "reply": [12]})"));
    ASSERT_TRUE(runQtUntil([&] { return answer->has_value(); }));
    EXPECT_EQ(*answer, (Readiness{false, "presenting (LibreOffice Impress)"}));
}

TEST_F(DesktopActivityProbesTest, WithoutAnySourceNobodyIsBusy) {
    // The screensaver's calls are watched, and none was made.
    EXPECT_EQ(inhibitorsOf(*probes), std::vector<DisplayInhibitor>{});
    EXPECT_EQ(probes->frontApplication(), std::nullopt);
    EXPECT_EQ(readiness(), (Readiness{true, std::nullopt}));
}

TEST(DesktopActivityProbes, ApplicationUnitsNameTheirDesktopFile) {
    const struct {
        const char* unit;
        std::optional<std::string> id;
    } cases[] = {
        {"app-gnome-org.gnome.Totem-4711.scope", "org.gnome.Totem"},
        {"app-flatpak-us.zoom.Zoom-12ab.scope", "us.zoom.Zoom"},
        {"app-org.gnome.Totem@1a2b.service", "org.gnome.Totem"},
        {"app-gnome-google\\x2dchrome-99.scope", "google-chrome"},
        {"app-gnome-vlc@3.service", "vlc"},
        {"session-2.scope", std::nullopt},
        {"app-gnome-Zoom-notanumber.scope", std::nullopt},
        {"user@1000.service", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        EXPECT_EQ(DesktopActivityProbes::desktopIDFromUnit(c.unit), c.id);
    }
}

// A listed program whose window fills a monitor is busy: on a display of
// one monitor, and on one X screen spanning two monitors, where the window
// fills only the monitor it is on.
TEST(DesktopActivityProbesScreen, AListedProgramFillingAMonitorIsBusy) {
    if (!runsInProcessOfItsOwn())
        GTEST_SKIP() << "ran in a process of its own";
    struct Case {
        std::string name;
        test::VirtualDisplay::Options display;
        std::vector<ScreenSize> monitors;
    };
    const Case cases[] = {
        {"one monitor", {.width = 1024, .height = 768, .windowManager = true}, {{1024, 768}}},
        {"two monitors side by side",
         {.width = 2048, .height = 768, .windowManager = true, .monitors = {{0, 0, 1024, 768}, {1024, 0, 1024, 768}}},
         {{1024, 768}, {1024, 768}}},
    };
    // The window manager keeps the environment it starts with: the
    // displays come first.
    std::vector<std::unique_ptr<test::VirtualDisplay>> displays;
    for (const Case& c : cases)
        displays.push_back(std::make_unique<test::VirtualDisplay>(c.display));
    FakeDesktop desktop;
    desktop.exportEnvironment();
    ensureApplication();
    auto buses = std::make_shared<DesktopBuses>(desktop.session.address(), desktop.system.address());
    auto probes = std::make_shared<DesktopActivityProbes>(buses);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const test::VirtualDisplay& display = *displays[i];
        ASSERT_TRUE(display.ok());
        ::setenv("DISPLAY", display.name().c_str(), 1);
        EXPECT_EQ(probes->screenSizes(), c.monitors);

        // A real program's window, started as the desktop starts "vlc".
        test::BackgroundProcess player(test::findProgram("zenity"),
                                       {"--text-info", "--title=Player", "--filename=/etc/os-release"},
                                       {{"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/vlc.desktop",
                                         "DISPLAY=" + display.name(), "GDK_BACKEND=x11",
                                         // GTK needs the system's settings schemas.
                                         "XDG_DATA_DIRS=/usr/local/share:/usr/share"}});
        const std::string window = display.waitForWindow("^Player$");
        ASSERT_FALSE(window.empty());
        ASSERT_EQ(display.xdotool({"windowactivate", "--sync", window}, std::chrono::seconds(20)).status, 0);

        ManualClock clock(Date{1000});
        ActivityMonitor monitor(probes, clock);
        monitor.lastSessionEvent = Date{0};
        const auto front = probes->frontApplication();
        ASSERT_TRUE(front.has_value());
        EXPECT_EQ(front->pid, player.pid());
        EXPECT_EQ(front->bundleID, "vlc");
        // A dialog-sized window: not full screen.
        EXPECT_EQ(answerOf(monitor), (Readiness{true, std::nullopt}));

        const test::ChildResult full = display.run("wmctrl", {"-r", "Player", "-b", "add,fullscreen"});
        ASSERT_EQ(full.status, 0) << full.err;
        std::optional<Readiness> answer;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            answer = answerOf(monitor);
        } while (answer && answer->ready && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(answer, (Readiness{false, "full-screen vlc"}));
        const auto sizes = probes->windowSizes(player.pid());
        ASSERT_TRUE(sizes.has_value());
        EXPECT_EQ(*sizes, std::vector<ScreenSize>{c.monitors.front()});
    }
}

} // namespace
} // namespace tallowick
