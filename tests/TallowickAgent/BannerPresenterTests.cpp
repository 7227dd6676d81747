// The banner presenter against a recording notification server on a
// private session bus: what one banner posts, how each reaction of the
// user or the server ends the run, and the private image copies.

// The log recorder first: Qt's keyword macros would spoil Log's emit().
#include "AgentTestSupport.hpp"

#include "TallowickAgent/BannerDBusNotifications.hpp"
#include "TallowickAgent/BannerPresenter.hpp"

#include "BannerTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/Qt/MainThreadTicks.hpp"
#include "Support/TempDirectory.hpp"

#include <QDBusConnectionInterface>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace tallowick {
namespace {

using namespace agenttest;
using nlohmann::json;

// Tests a banner presenter that turns a dialog into one desktop notification, against a fake
// notification server on a private session bus; bannerDialog builds the shared two-button banner
// the tests vary. Fixture tests present runs through show(), which waits for both the Notify call
// and the server's reply, then drive the server's signals (action invoked, closed, replied) or a
// hand-fired timer loop. They then check the outcome the run reports through its callback. The
// presenter shares a bus wrapper, a timer loop, a copies folder and a window presenter with the
// fixture, and tests recreate it where they need another setup. Questions the presenter answers
// asynchronously serve as barriers: a reply to a later call means earlier signals were handled.
Dialog bannerDialog() {
    Dialog dialog("notice", LocalizedText("Update ready"));
    dialog.style = DialogStyle::banner;
    dialog.buttons.push_back(DialogButton("later", LocalizedText("Later"), DialogButtonRole::secondary));
    dialog.buttons.push_back(DialogButton("now", LocalizedText("Install now"), DialogButtonRole::primary));
    return dialog;
}

// Each test starts with a server offering "actions" and "body" and a presenter wired to a
// hand-timed loop and a recording window presenter. Members are built in declaration order, so the
// application object exists before any bus connection.
class BannerPresenterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        // The private bus must be up before a server can claim the notification name on it.
        ASSERT_TRUE(bus.ok());
        ASSERT_NO_FATAL_FAILURE(startServer({"actions", "body"}));
    }

    void startServer(const std::vector<std::string>& capabilities) {
        // The fake server is built from its capability list, so a test that needs other
        // capabilities replaces it through restartServer.
        server = std::make_unique<test::FakeDBusService>(bus.address(), fakeNotificationServer(capabilities));
        ASSERT_TRUE(server->ok()) << server->failure();
    }

    // Stops the server and waits until the bus has let go of its name.
    void stopServer() {
        server.reset();
        // Waiting on the bus, not just on the destructor, means that when this returns the name is
        // free for a new server and questions asked now find no server.
        ASSERT_TRUE(runQtUntil([&] {
            return !buses->session().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value();
        }));
    }

    void restartServer(const std::vector<std::string>& capabilities) {
        stopServer();
        startServer(capabilities);
    }

    // Presents a run and waits until the server has its notification.
    void show(const std::string& runID, Dialog dialog) {
        // Counting Notify calls first lets show() be called several times in one test: it waits
        // for a new call, not one left from an earlier run.
        const std::size_t before = server->calls("Notify").size();
        // The callback keeps the last outcome per run ID, so a second report for the same run
        // would overwrite the first; tests compare after a repeated signal to see that it did not.
        banners->present(runID, RunSource::workflow, std::move(dialog), Branding{}, handler,
                         [this, runID](const DialogOutcome& outcome) { outcomes[runID] = outcome; });
        ASSERT_TRUE(runQtUntil([&] { return server->calls("Notify").size() > before; }));
        // The server's answer (its id) has come back too.
        ASSERT_TRUE(runQtUntil([&] { return banners->posted(runID); }));
    }

    std::optional<DialogOutcome> waitForOutcome(const std::string& runID) {
        // Returns nullopt when runQtUntil gives up, so a run that never ends fails the comparison
        // instead of throwing from at().
        if (!runQtUntil([&] { return outcomes.contains(runID); }))
            return std::nullopt;
        return outcomes.at(runID);
    }

    // Notify arguments follow the desktop notification spec: app name, replaces id, icon, summary,
    // body, actions, hints, expire timeout; back() is the call the last show() waited for.
    json lastNotify() { return callArguments(*server, "Notify").back(); }

    // What a question of the presenter answers, once the answer has come.
    static bool answerOf(const std::function<void(std::function<void(bool)>)>& ask) {
        // The answer lives in a shared pointer because the callback can outlive this call if the
        // presenter answers after runQtUntil gives up.
        auto answer = std::make_shared<std::optional<bool>>();
        ask([answer](bool value) { *answer = value; });
        EXPECT_TRUE(runQtUntil([&] { return answer->has_value(); })) << "no answer came";
        // value_or(false) turns a missing answer into false once the failure is recorded, so
        // callers get a plain bool.
        return answer->value_or(false);
    }
    // Also used as a barrier: the presenter asks the server, and that reply arrives after any
    // signal the server sent before it on the same connection.
    bool authorized() { return answerOf([this](auto done) { banners->isAuthorized(std::move(done)); }); }
    bool takesText() { return answerOf([this](auto done) { banners->canTakeText(std::move(done)); }); }

    // Bus connections need the application object first.
    bool applicationReady = (ensureApplication(), true);
    test::TempDirectory folder{"tallowick-banner"};
    test::PrivateBus bus;
    std::unique_ptr<test::FakeDBusService> server;
    // Both addresses are the one private bus, so nothing here reaches the machine's own buses.
    std::shared_ptr<DesktopBuses> buses = std::make_shared<DesktopBuses>(bus.address(), bus.address());
    std::shared_ptr<HandTimedLoop> loop = std::make_shared<HandTimedLoop>();
    std::shared_ptr<RecordingPresenter> windows = std::make_shared<RecordingPresenter>();
    // Given the recording window presenter, a click on a banner can hand the run on as a window.
    std::shared_ptr<BannerPresenter> banners =
        BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses), loop, folder.path(), windows);
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    // One entry per run ID, written by the completion callbacks passed to present().
    std::map<std::string, DialogOutcome> outcomes;
};

TEST_F(BannerPresenterTest, OneNotificationCarriesTheButtonsAsActionsThatCannotPassForAClick) {
    Dialog dialog = bannerDialog();
    dialog.subtitle = LocalizedText("Tonight");
    // Bold Markdown, a link, a literal HTML tag and an ampersand show what survives for a server
    // that reads no markup.
    dialog.message = LocalizedText("**Save** your work, see [the notes](https://example.com/n) & <b>x</b>");
    show("run-1", dialog);

    ASSERT_EQ(server->calls("Notify").size(), 1u);
    const json args = lastNotify();
    EXPECT_EQ(args[0], "Tallowick");
    EXPECT_EQ(args[3], "Update ready");
    // Markdown reduced to its text; this server reads no markup.
    EXPECT_EQ(args[4], "Tonight\nSave your work, see the notes & <b>x</b>");
    // Actions are a flat list of key and label pairs: "default" with an empty label is the click
    // on the notification itself, and each button appears as its ID prefixed with "btn:", so no
    // button key equals the click's.
    EXPECT_EQ(args[5], json({"default", "", "btn:later", "Later", "btn:now", "Install now"}));
    EXPECT_EQ(args[6]["desktop-entry"], "com.copperfen.Tallowick");
    // The "resident" hint asks the server to keep the notification after an action, and expire
    // timeout 0 means it never expires by itself; the run's time-out is kept on the presenter's
    // own timers.
    EXPECT_EQ(args[6]["resident"], true);
    EXPECT_EQ(args[7], 0);
    // Posted but unanswered, the run stays pending until a reaction ends it.
    EXPECT_TRUE(banners->pending("run-1"));
}

TEST_F(BannerPresenterTest, AServerThatReadsMarkupGetsEscapedText) {
    struct Case {
        std::vector<std::string> capabilities;
        std::string body;
    };
    // The first is the server the test starts with.
    const Case cases[] = {{{"actions", "body"}, "Use <tag> & stars"},
                          {{"actions", "body", "body-markup"}, "Use &lt;tag&gt; &amp; stars"},
                          {{"actions", "body", "body-hyperlinks"}, "Use &lt;tag&gt; &amp; stars"}};
    // Either "body-markup" or "body-hyperlinks" makes the presenter escape <, > and & because that
    // server parses the body; backticks and asterisks go as Markdown in all three cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capabilities.back());
        // The first case reuses the server started in SetUp, so only the later ones restart.
        if (&c != &cases[0]) {
            ASSERT_NO_FATAL_FAILURE(restartServer(c.capabilities));
        }
        Dialog dialog = bannerDialog();
        dialog.message = LocalizedText("Use `<tag>` & *stars*");
        // The run ID takes the last capability so each case has its own run and outcome entry.
        show("run-" + c.capabilities.back(), dialog);
        EXPECT_EQ(lastNotify()[4], c.body);
    }
}

TEST_F(BannerPresenterTest, PriorityDecidesUrgencyAndSound) {
    struct Case {
        Priority priority;
        int urgency;
        bool sound;
    };
    // Low and normal both map to urgency 1 (normal in the notification spec), high and critical to
    // 2 (critical); no case gives 0. Sound follows the same split: a named sound for high and up,
    // "suppress-sound" below.
    const Case cases[] = {{Priority::low, 1, false},
                          {Priority::normal, 1, false},
                          {Priority::high, 2, true},
                          {Priority::critical, 2, true}};
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.priority)));
        Dialog dialog = bannerDialog();
        dialog.priority = c.priority;
        show("run-" + std::to_string(++run), dialog);
        const json hints = lastNotify()[6];
        EXPECT_EQ(hints["urgency"], c.urgency);
        if (c.sound) {
            EXPECT_EQ(hints["sound-name"], "message-new-instant");
            EXPECT_FALSE(hints.contains("suppress-sound"));
        } else {
            EXPECT_FALSE(hints.contains("sound-name"));
            EXPECT_EQ(hints["suppress-sound"], true);
        }
    }
}

TEST_F(BannerPresenterTest, EachReactionEndsTheRunOnce) {
    struct Case {
        const char* name;
        std::function<void(test::FakeDBusService&)> react;
        DialogOutcome expected;
        std::size_t presses;
    };
    Dialog dialog = bannerDialog();
    // With these the run has six buttons, more than the four the banner posts, so "fifth" and
    // "defer" are on the run but not on the banner.
    dialog.buttons.push_back(DialogButton("b3", LocalizedText("Three"), DialogButtonRole::secondary));
    dialog.buttons.push_back(DialogButton("b4", LocalizedText("Four"), DialogButtonRole::secondary));
    dialog.buttons.push_back(DialogButton("fifth", LocalizedText("Five"), DialogButtonRole::secondary));
    // The deferral offers 60, 240 and 1440; the expected outcome below carries 60, the first.
    dialog.buttons.push_back(DialogButton("defer", LocalizedText("Defer"), DialogButtonRole::secondary,
                                          {Action(Action::Deferral{{60, 240, 1440}})}));
    // Every case is one signal for notification 7, the id the fake server returns from Notify.
    // Close reason 2 is dismissed by the user and 1 expired, per the spec, and both end as
    // dismissed. The presses column counts handler calls: only an action naming a known button
    // presses one.
    const std::vector<Case> cases = {
        {"a shown button", [](auto& s) { emitActionInvoked(s, 7, "btn:later"); },
         {RunOutcome::button, "later", {}, std::nullopt}, 1},
        {"a button beyond the fourth is still a button", [](auto& s) { emitActionInvoked(s, 7, "btn:fifth"); },
         {RunOutcome::button, "fifth", {}, std::nullopt}, 1},
        {"a deferral button defers by its first option", [](auto& s) { emitActionInvoked(s, 7, "btn:defer"); },
         {RunOutcome::deferred, "defer", {}, 60}, 1},
        {"an action naming no button", [](auto& s) { emitActionInvoked(s, 7, "btn:nothing"); },
         {RunOutcome::dismissed, std::nullopt, {}, std::nullopt}, 0},
        {"closed by the user", [](auto& s) { emitClosed(s, 7, 2); },
         {RunOutcome::dismissed, std::nullopt, {}, std::nullopt}, 0},
        {"expired by the server", [](auto& s) { emitClosed(s, 7, 1); },
         {RunOutcome::dismissed, std::nullopt, {}, std::nullopt}, 0},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler is shared across cases, so its record is cleared to count only this run's
        // presses.
        handler->presses.clear();
        const std::string runID = "run-" + std::to_string(++run);
        show(runID, dialog);
        EXPECT_EQ(lastNotify()[5].size(), 10u);  // the click and four buttons
        c.react(*server);
        // "btn:fifth" is never posted, yet a report naming it is still matched to the run's button
        // by ID.
        EXPECT_EQ(waitForOutcome(runID), c.expected);
        EXPECT_EQ(handler->presses.size(), c.presses);
        EXPECT_FALSE(banners->pending(runID));
        // Another report for the same notification changes nothing: the
        // server's answer to a later question comes after it.
        emitClosed(*server, 7, 2);
        EXPECT_TRUE(authorized());
        // The unchanged outcome shows the later close was ignored, not reported as a second
        // ending.
        EXPECT_EQ(outcomes.at(runID), c.expected);
    }
}

TEST_F(BannerPresenterTest, AClickOnABannerWithoutButtonsDismissesIt) {
    Dialog dialog = bannerDialog();
    dialog.buttons.clear();
    show("run-1", dialog);
    // With no buttons even the "default" entry is left out, yet a "default" action arriving still
    // ends the run as dismissed.
    EXPECT_EQ(lastNotify()[5], json::array());
    emitActionInvoked(*server, 7, "default");
    EXPECT_EQ(waitForOutcome("run-1"), (DialogOutcome{RunOutcome::dismissed, std::nullopt, {}, std::nullopt}));
}

// A click anywhere on the notification (its entry in a message list, where
// no buttons show, included) presses nothing: the run goes on as a window,
// whose answer is the run's.
TEST_F(BannerPresenterTest, AClickOnTheBannerBringsItsChoicesBackAsAWindow) {
    struct Case {
        const char* name;
        std::function<void(const std::string& runID)> end;
        DialogOutcome expected;
    };
    const std::vector<Case> cases = {
        {"a button of the window", [&](auto& runID) { windows->finish(runID, {RunOutcome::button, "later", {}, std::nullopt}); },
         {RunOutcome::button, "later", {}, std::nullopt}},
        {"the banner's time-out closes the window",
         [&](auto&) {
             // The banner's 30-second timer keeps running after the switch to a window; firing it
             // closes the window and the run ends as a timeout.
             EXPECT_EQ(loop->running(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(30)});
             loop->fireAll();
         },
         {RunOutcome::timeout, std::nullopt, {}, std::nullopt}},
        {"the agent dismisses the run", [&](auto& runID) { banners->dismiss(runID); },
         {RunOutcome::cancelled, std::nullopt, {}, std::nullopt}},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string runID = "run-" + std::to_string(++run);
        Dialog dialog = bannerDialog();
        dialog.timeoutSeconds = 30;
        show(runID, dialog);
        // Baseline, since earlier cases have already closed their own notifications.
        const std::size_t closes = server->calls("CloseNotification").size();
        emitActionInvoked(*server, 7, "default");
        // The window presenter receives the run asynchronously, some time after the click.
        ASSERT_TRUE(runQtUntil([&] { return windows->onScreen.contains(runID); }));
        const Dialog& shown = windows->onScreen.at(runID).dialog;
        EXPECT_EQ(shown.style, DialogStyle::window);
        EXPECT_EQ(shown.buttons, dialog.buttons);
        EXPECT_EQ(shown.timeoutSeconds, 0) << "the banner's time-out keeps counting";
        EXPECT_TRUE(handler->presses.empty());
        EXPECT_TRUE(banners->pending(runID));
        // Once the window is up the presenter withdraws the notification with exactly one
        // CloseNotification call.
        ASSERT_TRUE(runQtUntil([&] { return server->calls("CloseNotification").size() == closes + 1; }));
        // The server's report of that close is no answer.
        emitClosed(*server, 7, 3);
        EXPECT_TRUE(authorized());
        // Reason 3 is closed by a CloseNotification call; the run stays pending because the window
        // now carries it.
        EXPECT_TRUE(banners->pending(runID));

        c.end(runID);
        EXPECT_EQ(waitForOutcome(runID), c.expected);
        // Each way of ending removes the window as well as the pending run.
        EXPECT_FALSE(windows->onScreen.contains(runID));
        EXPECT_FALSE(banners->pending(runID));
    }
}

TEST_F(BannerPresenterTest, WithoutAWindowAClickOnTheBannerLeavesIt) {
    // Replaces the fixture's presenter with one built without a window presenter; the fixture's
    // handler and outcomes still apply.
    banners = BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses), loop, folder.path());
    show("run-1", bannerDialog());
    emitActionInvoked(*server, 7, "default");
    // The server's answer to a later question comes after the click.
    EXPECT_TRUE(authorized());
    EXPECT_TRUE(banners->pending("run-1"));
    EXPECT_TRUE(handler->presses.empty());
    // With nowhere to show a window, the click neither closes the banner nor presses anything, and
    // its buttons still work afterwards.
    EXPECT_TRUE(server->calls("CloseNotification").empty());
    emitActionInvoked(*server, 7, "btn:later");
    EXPECT_EQ(waitForOutcome("run-1"), (DialogOutcome{RunOutcome::button, "later", {}, std::nullopt}));
}

TEST_F(BannerPresenterTest, ThePressedButtonsActionsRunBeforeTheOutcomeAndAServerCloseCannotOverrule) {
    // hold makes the handler keep each action's completion in held instead of finishing, so the
    // test can act while the button's actions are still running.
    handler->hold = true;
    show("run-1", bannerDialog());
    emitActionInvoked(*server, 7, "btn:now");
    // The press has reached the handler, but the run has not ended yet.
    ASSERT_TRUE(runQtUntil([&] { return handler->held.size() == 1; }));
    // Servers close a notification once an action was taken; the answer to
    // a later question comes after that report.
    emitClosed(*server, 7, 2);
    EXPECT_TRUE(authorized());
    // The close reported meanwhile did not end the run as dismissed; the button's actions still
    // decide it.
    EXPECT_TRUE(banners->pending("run-1"));
    handler->held.front()(false);  // a failed action still reports the button
    EXPECT_EQ(waitForOutcome("run-1"), (DialogOutcome{RunOutcome::button, "now", {}, std::nullopt}));
}

TEST_F(BannerPresenterTest, TheTimeOutEndsTheRunAndWithdrawsTheNotification) {
    Dialog dialog = bannerDialog();
    dialog.timeoutSeconds = 30;
    show("run-1", dialog);
    // running() lists the waits armed on the hand-timed loop: one of 30 seconds for timeoutSeconds
    // 30.
    EXPECT_EQ(loop->running(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(30)});
    loop->fireAll();
    EXPECT_EQ(waitForOutcome("run-1"), (DialogOutcome{RunOutcome::timeout, std::nullopt, {}, std::nullopt}));
    EXPECT_TRUE(loop->running().empty());
    // The withdrawal is an asynchronous bus call, so the test waits for it; its only argument is
    // the notification id.
    ASSERT_TRUE(runQtUntil([&] { return server->calls("CloseNotification").size() == 1; }));
    EXPECT_EQ(callArguments(*server, "CloseNotification").at(0), json({7}));

    // Without a time-out there is no timer.
    show("run-2", bannerDialog());
    // run-1's timer has already fired and gone, so an empty list means run-2 armed none.
    EXPECT_TRUE(loop->running().empty());
}

// A time-out counts the seconds the loop's timers let pass, which run on the
// monotonic clock and stand still while the machine sleeps, as a window
// dialog's countdown does. The timers hold a day at most, so longer
// time-outs wait in steps; the run ends when the steps add up to the
// time-out, never before.
TEST_F(BannerPresenterTest, ATimeOutEndsTheRunOnceItsSecondsHavePassed) {
    // Ten years in seconds: 10 × 365 × 86 400 = 315 360 000.
    constexpr std::int64_t tenYears = 10LL * 365 * 86400;
    struct Case {
        std::int64_t timeoutSeconds;
        std::int64_t endsAfter;
    };
    // 3 000 000 s is 3 000 000 000 ms, above INT_MAX (2 147 483 647), and over a day, so it passes
    // in 35 steps of at most 86 400 s; the last case is clamped to ten years.
    const Case cases[] = {
        {30, 30},
        {3'000'000, 3'000'000},  // over INT_MAX milliseconds
        {5'000'000, 5'000'000},
        {4'000'000'000'000, tenYears},  // clamped
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutSeconds);
        const std::string runID = "run-" + std::to_string(++run);
        Dialog dialog = bannerDialog();
        dialog.timeoutSeconds = c.timeoutSeconds;
        show(runID, dialog);
        std::int64_t waited = 0;
        // Fires one step at a time and sums each step's seconds, so the total shows the run ended
        // exactly at its time-out.
        while (banners->pending(runID)) {
            // Reaching endsAfter while still pending fails here instead of looping on.
            ASSERT_LT(waited, c.endsAfter);
            const std::vector<std::chrono::milliseconds> waits = loop->running();
            ASSERT_EQ(waits.size(), 1u);
            // Each step must be positive, so the loop always advances.
            ASSERT_GT(waits.front().count(), 0);
            ASSERT_LE(waits.front(), std::chrono::hours(24));
            waited += std::chrono::duration_cast<std::chrono::seconds>(waits.front()).count();
            loop->fireAll();
        }
        EXPECT_EQ(waited, c.endsAfter);
        EXPECT_EQ(waitForOutcome(runID), (DialogOutcome{RunOutcome::timeout, std::nullopt, {}, std::nullopt}));
        EXPECT_TRUE(loop->running().empty());
    }
}

TEST_F(BannerPresenterTest, TheServerLeavingEndsEveryWaitingBannerAsDismissed) {
    show("run-1", bannerDialog());
    show("run-2", bannerDialog());
    // Destroying the fake server drops its name from the bus; both waiting runs must then end
    // without any signal from it.
    server.reset();
    ASSERT_TRUE(runQtUntil([&] { return outcomes.size() == 2; }));
    for (const auto& [runID, outcome] : outcomes)
        EXPECT_EQ(outcome.outcome, RunOutcome::dismissed) << runID;
}

TEST_F(BannerPresenterTest, DismissingCancelsOnlyThatRunAndAgainDoesNothing) {
    // The Notify reply is set before each run, so run-1 gets id 11 and run-2 id 12, and the
    // CloseNotification argument shows which one was withdrawn.
    server->setMethod("/org/freedesktop/Notifications org.freedesktop.Notifications.Notify",
                      R"({"signature": "u", "reply": [11]})");
    show("run-1", bannerDialog());
    server->setMethod("/org/freedesktop/Notifications org.freedesktop.Notifications.Notify",
                      R"({"signature": "u", "reply": [12]})");
    show("run-2", bannerDialog());
    banners->dismiss("run-1");
    // A second dismiss of an ended run must change nothing: still one close call and the same
    // outcome.
    banners->dismiss("run-1");
    // Read without waiting: dismissal reports the outcome before returning.
    EXPECT_EQ(outcomes.at("run-1"), (DialogOutcome{RunOutcome::cancelled, std::nullopt, {}, std::nullopt}));
    EXPECT_TRUE(banners->pending("run-2"));
    ASSERT_TRUE(runQtUntil([&] { return server->calls("CloseNotification").size() == 1; }));
    EXPECT_EQ(callArguments(*server, "CloseNotification").at(0), json({11}));

    // Ends the remaining run-2 as cancelled and leaves nothing pending.
    banners->cancelAll();
    EXPECT_EQ(outcomes.at("run-2").outcome, RunOutcome::cancelled);
    EXPECT_EQ(banners->pendingCount(), 0u);
}

TEST_F(BannerPresenterTest, ARefusedNotificationEndsCancelledWithItsReason) {
    // The log recorder is shared, so it is cleared to see only this test's events.
    LogRecorder::shared().clear();
    server->setMethod("/org/freedesktop/Notifications org.freedesktop.Notifications.Notify",
                      R"({"error": ["org.freedesktop.Notifications.Error.Full", "too many"]})");
    banners->present("run-1", RunSource::workflow, bannerDialog(), Branding{}, handler,
                     [this](const DialogOutcome& outcome) { outcomes["run-1"] = outcome; });
    // present is called directly, not through show(), because no notification ever gets posted.
    EXPECT_EQ(waitForOutcome("run-1"), (DialogOutcome{RunOutcome::cancelled, std::nullopt, {}, std::nullopt}));
    bool delivered = false, failed = false;
    for (const LogEvent& event : LogRecorder::shared().events()) {
        // Both the attempt and the failure are logged with the run ID; the failure joins error
        // name and message with ": ".
        delivered |= event.message == "Banner delivered" && event.runID == "run-1";
        failed |= event.message == "Notification failed: org.freedesktop.Notifications.Error.Full: too many" &&
                  event.level == LogLevel::error && event.runID == "run-1";
    }
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(failed);
}

TEST_F(BannerPresenterTest, PermissionIsAServerThatOffersActions) {
    // The fixture's server offers "actions" but not "inline-reply". With no server, or one without
    // "actions", there is no permission; "inline-reply" adds text.
    EXPECT_TRUE(authorized());
    EXPECT_FALSE(takesText());
    ASSERT_NO_FATAL_FAILURE(stopServer());
    EXPECT_FALSE(authorized());
    ASSERT_NO_FATAL_FAILURE(startServer({"body", "body-markup"}));
    EXPECT_FALSE(authorized());
    ASSERT_NO_FATAL_FAILURE(restartServer({"actions", "inline-reply"}));
    EXPECT_TRUE(authorized());
    EXPECT_TRUE(takesText());
}

// The server holds its capabilities (each question may take ten minutes
// here). Asking for the permission and presenting wait without holding the
// main thread; the runs are pending meanwhile, so their time-outs count and
// a dismissal ends them. Each answer is taken whenever it comes.
TEST_F(BannerPresenterTest, AServerThatDoesNotAnswerHoldsNothingUp) {
    // Calls through this wrapper may wait ten minutes, so a held question stays open for the whole
    // test rather than timing out.
    auto patient = BannerPresenter::create(
        std::make_shared<BannerDBusNotifications>(buses, std::chrono::minutes(10)), loop, folder.path());
    const std::string capabilities = "/org/freedesktop/Notifications org.freedesktop.Notifications.GetCapabilities";
    // hold makes the fake server keep each GetCapabilities call unanswered until released.
    ASSERT_TRUE(server->setMethod(capabilities, R"({"hold": true})"));
    test::MainThreadTicks ticks;
    auto answer = std::make_shared<std::optional<bool>>();
    patient->isAuthorized([answer](bool authorized) { *answer = authorized; });
    for (const std::string runID : {"run-1", "run-2"}) {
        Dialog dialog = bannerDialog();
        dialog.timeoutSeconds = 30;
        patient->present(runID, RunSource::workflow, dialog, Branding{}, handler,
                         [this, runID](const DialogOutcome& outcome) { outcomes[runID] = outcome; });
    }
    // Three questions reach the server: one for isAuthorized and one for each present call.
    ASSERT_TRUE(runQtUntil([&] { return server->calls("GetCapabilities").size() == 3; }));
    const int before = ticks.count();
    // Three further ticks show the main thread kept running while the questions were held.
    ASSERT_TRUE(runQtUntil([&] { return ticks.count() >= before + 3; }));
    EXPECT_FALSE(answer->has_value());
    EXPECT_TRUE(patient->pending("run-1"));
    // Both runs have armed their 30-second timers although neither is posted yet.
    EXPECT_EQ(loop->running(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(30), std::chrono::seconds(30)}));
    patient->dismiss("run-2");
    // A run not yet posted still ends at once when dismissed.
    EXPECT_EQ(outcomes.at("run-2").outcome, RunOutcome::cancelled);

    for (int held = 0; held < 3; ++held)
        ASSERT_TRUE(server->release(capabilities, R"({"signature": "as", "reply": [["actions", "body"]]})"));
    ASSERT_TRUE(runQtUntil([&] { return answer->has_value(); }));
    EXPECT_TRUE(**answer);
    ASSERT_TRUE(runQtUntil([&] { return patient->posted("run-1"); }));
    // Only the run still pending was posted: a run presented after them is
    // the second notification.
    ASSERT_TRUE(server->setMethod(capabilities, R"({"signature": "as", "reply": [["actions", "body"]]})"));
    patient->present("run-3", RunSource::workflow, bannerDialog(), Branding{}, handler,
                     [this](const DialogOutcome& outcome) { outcomes["run-3"] = outcome; });
    ASSERT_TRUE(runQtUntil([&] { return patient->posted("run-3"); }));
    // Two Notify calls, run-1 and run-3, confirm that run-2 was never posted.
    EXPECT_EQ(server->calls("Notify").size(), 2u);
    emitActionInvoked(*server, 7, "btn:now");
    EXPECT_EQ(waitForOutcome("run-1"), (DialogOutcome{RunOutcome::button, "now", {}, std::nullopt}));
}

TEST_F(BannerPresenterTest, AServerWithRepliesTakesTheFirstTextFieldWithTheFirstButton) {
    ASSERT_NO_FATAL_FAILURE(restartServer({"actions", "inline-reply"}));
    Dialog dialog = bannerDialog();
    dialog.fields.push_back(Field("choice", FieldType::dropdown, LocalizedText("Pick")));
    dialog.fields.push_back(Field("reason", FieldType::text, LocalizedText("Reason")));
    show("run-1", dialog);
    const json args = lastNotify();
    // With "inline-reply", the first button, "Later", becomes the reply action, keyed
    // "inline-reply" instead of "btn:later"; the dropdown is skipped and the first text field,
    // "Reason", supplies the placeholder.
    EXPECT_EQ(args[5], json({"default", "", "inline-reply", "Later", "btn:now", "Install now"}));
    EXPECT_EQ(args[6]["x-kde-reply-placeholder-text"], "Reason");
    // A reply ends the run as a press of that first button, with the text stored under the text
    // field's ID.
    emitReplied(*server, 7, "on holiday");
    EXPECT_EQ(waitForOutcome("run-1"),
              (DialogOutcome{RunOutcome::button, "later", {{"reason", "on holiday"}}, std::nullopt}));
}

TEST_F(BannerPresenterTest, TheImageIsAPrivateCopyRemovedWithTheRun) {
    // Distinct contents show which of the two files was copied.
    folder.write("media/photo.png", "picture", 0644);
    folder.write("media/icon.png", "icon", 0644);
    std::filesystem::create_directories(folder / "copies");
    // Copies go into their own folder here, so the copy's parent can be checked.
    auto copies = BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses), loop, folder / "copies");
    Dialog dialog = bannerDialog();
    dialog.icon = MediaRef::path((folder / "media/icon.png").string());
    dialog.media.push_back(MediaItem(MediaKind::image, MediaRef::path((folder / "media/photo.png").string())));
    copies->present("run-1", RunSource::workflow, dialog, Branding{}, handler,
                    [this](const DialogOutcome& outcome) { outcomes["run-1"] = outcome; });
    ASSERT_TRUE(runQtUntil([&] { return server->calls("Notify").size() == 1; }));
    // The image hint names the copy, not the original.
    const std::string copy = lastNotify()[6]["image-path"];
    EXPECT_EQ(std::filesystem::path(copy).parent_path(), folder / "copies");
    EXPECT_TRUE(std::filesystem::path(copy).filename().string().starts_with("tallowick-"));
    EXPECT_TRUE(copy.ends_with(".png"));
    std::ifstream in(copy);
    // The photo's content: the first image item wins over the icon.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "picture");
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // Mode 0600, owner read and write only, even though the source is 0644.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    copies->dismiss("run-1");
    // Ending the run removes its copy.
    EXPECT_FALSE(std::filesystem::exists(copy));
}

// The bus could start a notification server on demand: its services
// folder names one whose program leaves a mark. Asking for the permission
// starts none (there is no server, so no permission), where a plain call
// would.
TEST(BannerPermission, AskingStartsNoServer) {
    ensureApplication();
    test::TempDirectory data{"tallowick-activation"};
    const std::filesystem::path mark = data / "started";
    // The program the bus would launch only creates the mark file and never claims the name.
    data.write("server", "#!/bin/sh\ntouch " + mark.string() + "\n", 0755);
    data.write("dbus-1/services/org.freedesktop.Notifications.service",
               "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" + (data / "server").string() + "\n");
    // Given the services folder, this bus can launch that program on demand.
    test::PrivateBus bus({}, data / "dbus-1/services");
    ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
    auto buses = std::make_shared<DesktopBuses>(bus.address(), bus.address());
    auto banners = BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses), std::make_shared<HandTimedLoop>());
    auto answer = std::make_shared<std::optional<bool>>();
    banners->isAuthorized([answer](bool authorized) { *answer = authorized; });
    ASSERT_TRUE(runQtUntil([&] { return answer->has_value(); }));
    // No permission and no mark: the presenter's question launched nothing.
    EXPECT_FALSE(**answer);
    EXPECT_FALSE(std::filesystem::exists(mark));

    // The same question as a plain call starts the program (which then
    // never takes the name; the call is dropped with the test).
    QObject call;
    // An ordinary asynchronous call with a 60 000 ms time-out; its context object lives on the
    // test's stack, so the pending call goes with it.
    DesktopBuses::callAsync(buses->session(),
                            QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                           "/org/freedesktop/Notifications",
                                                           "org.freedesktop.Notifications", "GetCapabilities"),
                            60000, &call, [](const QDBusMessage&) {});
    // The mark appears, so this bus does launch the program for an ordinary call.
    EXPECT_TRUE(runQtUntil([&] { return std::filesystem::exists(mark); }));
}

TEST(BannerPresenterAttachment, TheFirstImageFileElseTheIconElseNothing) {
    Dialog dialog = bannerDialog();
    // bannerDialog has neither icon nor media, so there is no attachment.
    EXPECT_EQ(BannerPresenter::attachmentPath(dialog), std::nullopt);
    dialog.icon = MediaRef::symbol({"bell", std::nullopt, std::nullopt});
    // A named symbol has no file, so there is still none.
    EXPECT_EQ(BannerPresenter::attachmentPath(dialog), std::nullopt);
    dialog.icon = MediaRef::appearance(MediaRef::path("/icons/light.png"), MediaRef::path("/icons/dark.png"));
    // Of an appearance pair, the light variant's path is used.
    EXPECT_EQ(BannerPresenter::attachmentPath(dialog), "/icons/light.png");
    dialog.media.push_back(MediaItem(MediaKind::video, MediaRef::path("/media/clip.mp4")));
    dialog.media.push_back(MediaItem(MediaKind::image, MediaRef::path("/media/photo.jpg")));
    // The video is skipped, and the image after it wins over the icon.
    EXPECT_EQ(BannerPresenter::attachmentPath(dialog), "/media/photo.jpg");
}

TEST(BannerPresenterAttachment, OnlyRegularFilesAreCopied) {
    test::TempDirectory folder{"tallowick-banner"};
    // /dev/zero exists but is a device, not a regular file; a missing file fails too, and both
    // throw Error.
    EXPECT_THROW(BannerPresenter::copyForAttachment("/dev/zero", folder.path()), Error);
    EXPECT_THROW(BannerPresenter::copyForAttachment(folder / "missing.png", folder.path()), Error);
    folder.write("plain", "x", 0644);
    const auto copy = BannerPresenter::copyForAttachment(folder / "plain", folder.path());
    EXPECT_TRUE(copy.filename().string().ends_with("."));  // no extension: nothing after the dot
}

} // namespace
} // namespace tallowick
