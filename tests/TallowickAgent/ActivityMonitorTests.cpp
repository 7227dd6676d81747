// Readiness answers from the grace periods and from what occupies the user,
// with the desktop probes answering as each case says.

#include "TallowickAgent/ActivityMonitor.hpp"

#include "AgentTestSupport.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using agenttest::FakeProbes;

// A null id gives an application with no identifier; the name is optional.
RunningApplication app(pid_t pid, const char* id, std::optional<std::string> name = std::nullopt) {
    return RunningApplication{pid, id ? std::optional<std::string>(id) : std::nullopt, std::move(name)};
}

// The answer given before readiness() returns, as probes that answer at
// once allow; none when it waits.
std::optional<Readiness> answerAtOnce(ActivityMonitor& monitor, Priority priority, std::int64_t graceSeconds,
                                      bool respectBusy) {
    std::optional<Readiness> answer;
    int answers = 0;
    // Probes that answer at once make the callback run before readiness() returns; with held
    // readings answer stays empty.
    monitor.readiness(priority, graceSeconds, respectBusy, [&](Readiness readiness) {
        answer = std::move(readiness);
        ++answers;
    });
    // A second call of the same callback fails the test.
    EXPECT_LE(answers, 1);
    return answer;
}

TEST(ActivityMonitor, AnswersInTheOrderOfItsRules) {
    struct Case {
        const char* name;
        double sinceSessionEvent;
        // A negative value leaves lastDialogClosed unset.
        double sinceDialogClosed;  // negative: never
        Priority priority;
        std::int64_t graceSeconds;
        bool respectBusy;
        std::function<void(FakeProbes&)> desktop;
        Readiness expected;
    };
    // Rules in order: critical priority skips everything; the session grace and a 5 s grace after
    // a closed dialog come next; then, only when busy is respected, listed display holders and
    // full-screen listed front applications. Exactly 60 of 60 s, and exactly 5 s after a dialog,
    // count as ready.
    const Case cases[] = {
        {"critical right after an unlock", 1, -1, Priority::critical, 60, true, {}, {true, std::nullopt}},
        {"59 s after an unlock with 60 s grace", 59, -1, Priority::normal, 60, true, {}, {false, "grace"}},
        {"60 s after an unlock", 60, -1, Priority::normal, 60, true, {}, {true, std::nullopt}},
        {"a dialog closed 4.9 s ago", 100, 4.9, Priority::normal, 0, false, {}, {false, "grace"}},
        {"a dialog closed 5 s ago", 100, 5, Priority::normal, 0, false, {}, {true, std::nullopt}},
        {"a presenter holds the display, busy not respected", 100, -1, Priority::normal, 0, false,
         [](FakeProbes& p) { p.inhibitors = {{DisplayInhibitor{app(7, "us.zoom.Zoom", "Zoom"), "zoom"}}}; },
         {true, std::nullopt}},
        {"a listed application holds the display", 100, -1, Priority::high, 0, true,
         [](FakeProbes& p) { p.inhibitors = {{DisplayInhibitor{app(7, "org.libreoffice.LibreOffice.impress", "Impress"), "soffice.bin"}}}; },
         {false, "presenting (Impress)"}},
        {"a listed application without a name", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) { p.inhibitors = {{DisplayInhibitor{app(7, "com.slack.Slack"), std::nullopt}}}; },
         {false, "presenting (com.slack.Slack)"}},
        {"an unlisted program holds the display", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) { p.inhibitors = {{DisplayInhibitor{app(7, "org.gnome.TextEditor"), "gnome-text-editor"}}}; },
         {true, std::nullopt}},
        {"no application, but a listed process name", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) { p.inhibitors = {{DisplayInhibitor{std::nullopt, "caphost"}}}; },
         {false, "presenting (caphost)"}},
        {"the inhibitor list cannot be read", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) { p.inhibitors = std::nullopt; }, {true, std::nullopt}},
        {"a listed front application one point narrower than the screen", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) {
             p.front = app(9, "firefox-esr", "Firefox ESR");
             // One point narrower than the 1280-wide screen still counts as full screen; two
             // points does not.
             p.windows[9] = {{1279, 800}};
         },
         {false, "full-screen Firefox ESR"}},
        {"two points narrower", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) {
             p.front = app(9, "firefox-esr", "Firefox ESR");
             p.windows[9] = {{1278, 800}};
         },
         {true, std::nullopt}},
        {"full screen on the second screen, without a name", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) {
             p.screens = {{1280, 800}, {1920, 1080}};
             p.front = app(9, "vlc");
             // Any window that matches any screen counts; without a name, the identifier is
             // reported.
             p.windows[9] = {{300, 200}, {1920, 1080}};
         },
         {false, "full-screen vlc"}},
        {"an unlisted front application in full screen", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) {
             p.front = app(9, "org.gnome.Nautilus", "Files");
             p.windows[9] = {{1280, 800}};
         },
         {true, std::nullopt}},
        {"a table entry in another case", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) {
             p.front = app(9, "com.microsoft.PowerPoint");
             // The listed identifier differs only in letter case, and it does not match.
             p.windows[9] = {{1280, 800}};
         },
         {true, std::nullopt}},
        {"a front application without an identifier", 100, -1, Priority::normal, 0, true,
         [](FakeProbes& p) {
             p.front = app(9, nullptr, "Something");
             p.windows[9] = {{1280, 800}};
         },
         {true, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto probes = std::make_shared<FakeProbes>();
        if (c.desktop)
            c.desktop(*probes);
        // The clock stays at 1000, so each case's times are 1000 minus its offsets, for example
        // 1000 - 59 = 941 for the 59 s case.
        ManualClock clock(Date{1000});
        ActivityMonitor monitor(probes, clock);
        monitor.lastSessionEvent = Date{1000 - c.sinceSessionEvent};
        if (c.sinceDialogClosed >= 0)
            monitor.lastDialogClosed = Date{1000 - c.sinceDialogClosed};
        EXPECT_EQ(answerAtOnce(monitor, c.priority, c.graceSeconds, c.respectBusy), c.expected);
    }
}

TEST(ActivityMonitor, StartsInGraceFromItsCreation) {
    auto probes = std::make_shared<FakeProbes>();
    ManualClock clock(Date{5000});
    ActivityMonitor monitor(probes, clock);
    // With no session event set, creation counts as one: not ready at 0 of 30 s, ready once the
    // clock has moved 30 s.
    EXPECT_EQ(answerAtOnce(monitor, Priority::normal, 30, true), (Readiness{false, "grace"}));
    clock.advance(30);
    EXPECT_EQ(answerAtOnce(monitor, Priority::normal, 30, true), (Readiness{true, std::nullopt}));
}

// While the desktop has not answered one question, others are asked and
// answered: the grace periods and critical runs at once, the rest each from
// its own reading, in whatever order the readings come back.
TEST(ActivityMonitor, QuestionsWaitingForTheDesktopAreAnsweredFromTheirOwnReading) {
    auto probes = std::make_shared<FakeProbes>();
    // Readings are kept by the probes until the test calls them, in any order it chooses.
    probes->holdReadings = true;
    ManualClock clock(Date{1000});
    ActivityMonitor monitor(probes, clock);
    // The session event is 1000 s in the past, so grace never holds these answers back.
    monitor.lastSessionEvent = Date{0};
    std::vector<std::pair<std::string, Readiness>> answers;
    auto ask = [&](std::string name, Priority priority, bool respectBusy) {
        // The name is captured by value because it would be gone by the time a held reading calls
        // back.
        monitor.readiness(priority, 0, respectBusy, [&answers, name](Readiness readiness) {
            answers.emplace_back(name, std::move(readiness));
        });
    };

    ask("first", Priority::normal, true);
    ask("critical", Priority::critical, true);
    ask("busy not respected", Priority::normal, false);
    ask("second", Priority::high, true);
    // Only "first" and "second" needed the desktop; the other two were answered during their calls
    // without a reading.
    ASSERT_EQ(probes->heldReadings.size(), 2u);
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, Readiness>>{
                           {"critical", {true, std::nullopt}}, {"busy not respected", {true, std::nullopt}}}));

    // The second question's reading comes back first, and finds a meeting.
    probes->heldReadings.at(1)(std::vector<DisplayInhibitor>{{app(7, "us.zoom.Zoom", "Zoom"), "zoom"}});
    // The first one's finds nobody holding the display, and no source read.
    probes->heldReadings.at(0)(std::nullopt);
    // Each answer follows its own reading's arrival order, not the order of the questions.
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, Readiness>>{{"critical", {true, std::nullopt}},
                                                                       {"busy not respected", {true, std::nullopt}},
                                                                       {"second", {false, "presenting (Zoom)"}},
                                                                       {"first", {true, std::nullopt}}}));
}

// The desktop answers after the monitor is gone (the agent is going away):
// the answer is dropped without touching the monitor.
TEST(ActivityMonitor, ADesktopAnswerAfterTheMonitorIsGoneIsDropped) {
    auto probes = std::make_shared<FakeProbes>();
    probes->holdReadings = true;
    probes->front = app(9, "vlc");
    probes->windows[9] = {{1280, 800}};
    ManualClock clock(Date{1000});
    int answers = 0;
    int holderAnswers = 0;
    {
        ActivityMonitor monitor(probes, clock);
        monitor.lastSessionEvent = Date{0};
        // Both the readiness question and the holder question leave a held reading behind when the
        // monitor is destroyed.
        monitor.readiness(Priority::normal, 0, true, [&](Readiness) { ++answers; });
        monitor.displaySleepAssertionHolder([&](std::optional<std::string>) { ++holderAnswers; });
    }
    ASSERT_EQ(probes->heldReadings.size(), 2u);
    for (auto& reading : probes->heldReadings)
        reading(std::vector<DisplayInhibitor>{{app(7, "vlc"), "vlc"}});
    // Neither callback ran, so the readings did not reach the destroyed monitor.
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(holderAnswers, 0);
}

} // namespace
} // namespace tallowick
