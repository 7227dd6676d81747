/*
 * Tests DialogModel: seeding field values, validation, pressing buttons through an action handler,
 * the countdown and time-out, and delivering exactly one outcome. Harness ties each model to a
 * ManualMainLoop and a RecordingHandler. On the loop, fire() runs one timer tick and runPosted()
 * runs work posted back to the UI thread, where handler answers take effect. The handler logs each
 * press and either answers at once or keeps the completion until reply(). The model's onFinish and
 * observer callbacks fill outcomes and changes, so each test steps time and answers by hand and
 * checks the state in between.
 */
#include "TallowickUI/Model/DialogModel.hpp"

#include "ManualMainLoop.hpp"
#include "TallowickKit/Logging/Log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace tallowick {
namespace {

using testing::ManualMainLoop;

// A host that records every press and answers when the test says so (or at
// once, when `answer` is set).
class RecordingHandler final : public DialogActionHandler {
public:
    // One recorded press, holding what the model passed to perform.
    struct Call {
        std::string buttonID;
        FieldValueMap fields;
        std::optional<std::int64_t> deferMinutes;
        PressCause cause = PressCause::person;
    };

    // Records the press first, then either calls done with answer at once or queues it; even an
    // immediate answer reaches the model only after runPosted, as the tests show.
    void perform(const DialogButton& button, const FieldValueMap& fields, std::optional<std::int64_t> deferMinutes,
                 PressCause cause, Completion done) override {
        calls.push_back({button.id, fields, deferMinutes, cause});
        if (answer)
            done(*answer);
        else
            pending.push_back(std::move(done));
    }

    // Answers the oldest unanswered press.
    void reply(bool succeeded) {
        // Replying with nothing pending fails the test instead of reading an empty vector.
        ASSERT_FALSE(pending.empty());
        // Removed before it is called, so pending holds only unanswered presses while done runs.
        Completion done = std::move(pending.front());
        pending.erase(pending.begin());
        done(succeeded);
    }

    // When set, every press is answered at once with this value; when empty, presses wait in
    // pending until reply.
    std::optional<bool> answer;
    std::vector<Call> calls;
    std::vector<Completion> pending;
};

// Every helper button is primary; whether it closes follows the argument, and validates stays
// unset unless given.
DialogButton button(const char* id, bool closes = true, std::optional<bool> validates = std::nullopt,
                    std::vector<Action> actions = {}) {
    return DialogButton(id, LocalizedText(id), DialogButtonRole::primary, std::move(actions), closes, validates);
}

// Validates, so that a press by the time-out shows that validation is skipped.
DialogButton deferButton(std::vector<std::int64_t> options) {
    return DialogButton("later", LocalizedText("Later"), DialogButtonRole::secondary,
                        {Action(Action::OpenURL{"https://example.org"}), Action(Action::Deferral{std::move(options)})},
                        true, true);
}

// Leaves the three optional constructor arguments unset; only the type and required vary.
Field field(const char* id, FieldType type, bool required = false) {
    return Field(id, type, LocalizedText(id), std::nullopt, std::nullopt, std::nullopt, required);
}

// A timeout of 0 seconds means no countdown, and timeoutButtonID names the button the time-out
// presses.
Dialog dialogWith(std::vector<Field> fields, std::vector<DialogButton> buttons, std::int64_t timeoutSeconds = 0,
                  std::optional<std::string> timeoutButtonID = std::nullopt) {
    Dialog dialog("d1", LocalizedText("Title"));
    dialog.fields = std::move(fields);
    dialog.buttons = std::move(buttons);
    dialog.timeoutSeconds = timeoutSeconds;
    dialog.timeoutButtonID = std::move(timeoutButtonID);
    return dialog;
}

// A model with its loop and a record of what it reported.
struct Harness {
    // The loop is built before the model, which takes it, because members are initialised in
    // declaration order.
    explicit Harness(Dialog dialog)
        : loop(std::make_shared<ManualMainLoop>()),
          handler(std::make_shared<RecordingHandler>()),
          model(std::make_unique<DialogModel>(std::move(dialog), Branding{}, std::vector<std::string>{"en"}, loop)) {
        model->actionHandler = handler;
        // The lambdas capture this, so a Harness must not move while its model lives; tests keep
        // it in one local.
        model->onFinish = [this](const DialogOutcome& outcome) { outcomes.push_back(outcome); };
        // Installed only after construction, so values seeded by the constructor count no change.
        model->observer = [this](DialogModel::Property property) { changes.push_back(property); };
    }

    int count(DialogModel::Property property) const {
        return static_cast<int>(std::count(changes.begin(), changes.end(), property));
    }

    std::shared_ptr<ManualMainLoop> loop;
    std::shared_ptr<RecordingHandler> handler;
    std::unique_ptr<DialogModel> model;
    std::vector<DialogOutcome> outcomes;
    std::vector<DialogModel::Property> changes;
};

TEST(DialogModel, SeedsValuesFromDefaultsAndFieldTypes) {
    Field named = field("name", FieldType::text);
    named.defaultValue = "Jane";
    Field requiredChoice = field("site", FieldType::dropdown, true);
    requiredChoice.options = {FieldOption("oslo"), FieldOption("bergen")};
    Field optionalChoice = field("floor", FieldType::dropdown);
    optionalChoice.options = {FieldOption("1"), FieldOption("2")};
    Field requiredRadioWithoutOptions = field("where", FieldType::radio, true);
    Field defaultedRadio = field("size", FieldType::radio, true);
    defaultedRadio.options = {FieldOption("s"), FieldOption("m")};
    defaultedRadio.defaultValue = "m";
    Field checkedBox = field("agree", FieldType::checkbox);
    checkedBox.defaultValue = "true";

    Harness h(dialogWith({named, requiredChoice, optionalChoice, requiredRadioWithoutOptions, defaultedRadio,
                          checkedBox, field("vpn", FieldType::toggle), field("box", FieldType::checkbox),
                          field("notes", FieldType::textarea), field("when", FieldType::date),
                          field("count", FieldType::number)},
                         {}));
    // Only three sources give values: defaults, the first option of a required dropdown, and false
    // for toggles and checkboxes. The optional dropdown, the radio without options, the text area,
    // the date and the number get no entry.
    const FieldValueMap expected{{"name", "Jane"}, {"site", "oslo"}, {"size", "m"},
                                 {"agree", "true"}, {"vpn", "false"}, {"box", "false"}};
    EXPECT_EQ(h.model->values(), expected);
    // A field with no stored value binds as empty.
    EXPECT_EQ(h.model->binding("notes"), "");
    // site holds oslo, its first option, because it is required and has no default.
    EXPECT_EQ(h.model->binding("site"), "oslo");
    EXPECT_TRUE(h.model->errors().empty());
}

// A dropdown with a placeholder starts on it, whether or not it is
// required, so that a required one stops a validating button until the
// user has chosen; a radio group is seeded as before.
TEST(DialogModel, ADropdownWithAPlaceholderStartsWithoutAChoice) {
    Field site = field("site", FieldType::dropdown, true);
    site.options = {FieldOption("oslo"), FieldOption("bergen")};
    site.placeholder = LocalizedText("Choose your office");
    Field size = field("size", FieldType::radio, true);
    size.options = {FieldOption("s"), FieldOption("m")};
    size.placeholder = LocalizedText("Pick one");
    Harness h(dialogWith({site, size}, {button("ok")}));
    // The required dropdown stays unset, while the radio still takes its first option, s, despite
    // its placeholder.
    EXPECT_EQ(h.model->values(), (FieldValueMap{{"size", "s"}}));

    // Validation stops the press, so it never reaches the handler.
    h.model->press(h.model->buttons()[0]);
    EXPECT_TRUE(h.handler->calls.empty());
    EXPECT_EQ(h.model->errors(), (FieldValueMap{{"site", "Required"}}));

    h.model->setValue("bergen", "site");
    // Choosing a value clears the message at once, because the field was already showing one.
    EXPECT_TRUE(h.model->errors().empty());
    h.handler->answer = true;
    h.model->press(h.model->buttons()[0]);
    h.loop->runPosted();
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].fields, (FieldValueMap{{"site", "bergen"}, {"size", "s"}}));
}

TEST(DialogModel, ADialogWithoutTimeOutNeverCountsDown) {
    // Zero and negative timeouts both mean no countdown.
    for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{-5}}) {
        SCOPED_TRACE(seconds);
        Harness h(dialogWith({}, {button("ok")}, seconds));
        h.model->start();
        EXPECT_EQ(h.loop->timersStarted, 0);
        EXPECT_EQ(h.model->remainingSeconds(), std::nullopt);
        EXPECT_EQ(h.model->countdownText(), std::nullopt);
        // A tick when no timer was started must not finish the dialog.
        h.loop->fire();
        EXPECT_TRUE(h.outcomes.empty());
    }
}

TEST(DialogModel, CountsDownOncePerSecondAndTimesOutOnTheLastTick) {
    Field named = field("name", FieldType::text);
    named.defaultValue = "Jane";
    Harness h(dialogWith({named}, {button("ok")}, 3));
    EXPECT_EQ(h.model->remainingSeconds(), 3);
    h.model->start();
    h.model->start();  // a second appearance only logs
    EXPECT_EQ(h.loop->timersStarted, 1);
    // One-second ticks: a timeout of 3 counts 3, 2, 1, 0 and finishes on the third fire.
    EXPECT_EQ(h.loop->lastInterval, std::chrono::milliseconds(1000));

    h.loop->fire();
    EXPECT_EQ(h.model->remainingSeconds(), 2);
    h.loop->fire();
    EXPECT_EQ(h.model->remainingSeconds(), 1);
    EXPECT_TRUE(h.outcomes.empty());
    h.loop->fire();
    EXPECT_EQ(h.model->remainingSeconds(), 0);
    ASSERT_EQ(h.outcomes.size(), 1u);
    // Outcome is timeout with no button, the seeded name, no defer minutes, and timedOut set.
    EXPECT_EQ(h.outcomes[0],
              (DialogOutcome{RunOutcome::timeout, std::nullopt, {{"name", "Jane"}}, std::nullopt, true}));
    // finished() returns the same outcome that onFinish received.
    EXPECT_EQ(h.model->finished(), h.outcomes[0]);
    // The timer is gone with the outcome.
    EXPECT_EQ(h.loop->runningTimers(), 0u);
    EXPECT_TRUE(h.handler->calls.empty());
}

class RecordingSink final : public LogSink {
public:
    // The mutex guards events, and the test locks it before reading them.
    void write(const LogEvent& event) override {
        const std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::mutex mutex;
    std::vector<LogEvent> events;
};

TEST(DialogModel, EveryStartLogsTheAppearance) {
    // Sinks stay for the life of the process logger; this one records little.
    static const auto sink = std::make_shared<RecordingSink>();
    // A static initialiser adds the sink once per process: sinks stay with the logger, so running
    // the test again would add a second copy and double the count.
    static const bool added = (Log::shared().addSink(sink), true);
    (void)added;
    const LogLevel before = Log::shared().minimumLevel();
    // The appearance message is logged at debug level, so the minimum is lowered for the two
    // starts and then restored.
    Log::shared().setMinimumLevel(LogLevel::debug);
    Harness h(dialogWith({}, {button("ok")}, 0));
    h.model->start();
    h.model->start();
    Log::shared().setMinimumLevel(before);

    const std::lock_guard lock(sink->mutex);
    const auto count = std::count_if(sink->events.begin(), sink->events.end(), [](const LogEvent& e) {
        return e.message == "Dialog appeared: d1 timeout=0" && e.category == LogCategory::ui &&
               e.level == LogLevel::debug;
    });
    // Both starts log one event each, even though there is no timer to start.
    EXPECT_EQ(count, 2);
}

TEST(DialogModel, ATimeOutButtonThatMatchesNoButtonTimesOut) {
    // The time-out button is named as nope, which matches no button, so the one-second tick ends
    // as a plain time-out and presses nothing.
    Harness h(dialogWith({}, {button("ok")}, 1, "nope"));
    h.model->start();
    h.loop->fire();
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].outcome, RunOutcome::timeout);
    EXPECT_TRUE(h.outcomes[0].timedOut);
    EXPECT_TRUE(h.handler->calls.empty());
}

TEST(DialogModel, TheTimeOutPressesADeferButtonWithItsFirstOptionSkippingValidation) {
    // The required name is empty, yet the time-out's press of later goes through, using 60, the
    // first of its options, as the defer minutes.
    Harness h(dialogWith({field("name", FieldType::text, true)}, {button("ok"), deferButton({60, 240})}, 2, "later"));
    h.handler->answer = true;
    h.model->start();
    h.loop->fire();
    h.loop->fire();
    ASSERT_EQ(h.handler->calls.size(), 1u);
    EXPECT_EQ(h.handler->calls[0].buttonID, "later");
    EXPECT_EQ(h.handler->calls[0].deferMinutes, 60);
    // The handler's scripts learn that the time-out pressed it.
    EXPECT_EQ(h.handler->calls[0].cause, PressCause::timeout);
    ASSERT_EQ(h.outcomes.size(), 1u);
    // Reported as the press it is, and as the time-out's.
    EXPECT_EQ(h.outcomes[0], (DialogOutcome{RunOutcome::deferred, "later", {}, 60, true}));
    EXPECT_TRUE(h.model->errors().empty());
}

TEST(DialogModel, TheTimeOutButtonRunsOnceAndADialogStillOpenThenTimesOut) {
    struct Case {
        const char* what;
        bool closes;
        bool answer;
    };
    const Case cases[] = {
        // Repeating the button's actions every second (opening a page, running a
        // script) would never end; one run is what the administrator asked for.
        {"a button that does not close", false, true},
        {"a closing button whose actions failed", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With a one-second timeout and info as the time-out button, the first fire presses info.
        Harness h(dialogWith({}, {button("ok"), button("info", c.closes)}, 1, "info"));
        h.model->start();
        h.loop->fire();
        ASSERT_EQ(h.handler->calls.size(), 1u);
        EXPECT_EQ(h.model->busyButtonID(), "info");
        // While the handler works, further ticks press nothing.
        h.loop->fire();
        h.loop->fire();
        EXPECT_EQ(h.handler->calls.size(), 1u);
        EXPECT_TRUE(h.outcomes.empty());

        // Whether info stays open or its actions fail, the dialog then finishes as a plain
        // time-out, not as a press of info.
        h.handler->reply(c.answer);
        h.loop->runPosted();
        ASSERT_EQ(h.outcomes.size(), 1u);
        EXPECT_EQ(h.outcomes[0], (DialogOutcome{RunOutcome::timeout, std::nullopt, {}, std::nullopt, true}));
        EXPECT_EQ(h.model->busyButtonID(), std::nullopt);
        // Later ticks press nothing, since the outcome is already delivered.
        h.loop->fire();
        EXPECT_EQ(h.handler->calls.size(), 1u);
    }
}

TEST(DialogModel, ATimeOutPressDroppedWhileBusyIsTriedOnTheNextTick) {
    // help neither closes nor validates; ok is the time-out button.
    Harness h(dialogWith({}, {button("ok"), button("help", false, false)}, 1, "ok"));
    h.model->start();
    // The person's press makes the model busy before the time-out comes.
    h.model->press(h.model->buttons()[1]);
    ASSERT_EQ(h.model->busyButtonID(), "help");

    h.loop->fire();  // the time-out comes while "help" is busy
    EXPECT_EQ(h.handler->calls.size(), 1u);
    h.handler->reply(true);  // "help" does not close
    h.loop->runPosted();
    EXPECT_TRUE(h.outcomes.empty());

    // The dropped time-out press is tried again on this tick, now recorded as caused by the
    // time-out.
    h.loop->fire();
    ASSERT_EQ(h.handler->calls.size(), 2u);
    EXPECT_EQ(h.handler->calls[0].cause, PressCause::person);
    EXPECT_EQ(h.handler->calls[1].buttonID, "ok");
    EXPECT_EQ(h.handler->calls[1].cause, PressCause::timeout);
    h.handler->reply(true);
    h.loop->runPosted();
    ASSERT_EQ(h.outcomes.size(), 1u);
    // Reported as a press of ok that the time-out made.
    EXPECT_EQ(h.outcomes[0], (DialogOutcome{RunOutcome::button, "ok", {}, std::nullopt, true}));
}

TEST(DialogModel, PressesAreDroppedWhileBusyAndAfterTheOutcome) {
    Harness h(dialogWith({}, {button("a"), button("b")}, 0));
    h.model->press(h.model->buttons()[0]);
    // Dropped, because a is still busy.
    h.model->press(h.model->buttons()[1]);
    ASSERT_EQ(h.handler->calls.size(), 1u);
    EXPECT_EQ(h.model->busyButtonID(), "a");

    h.handler->reply(true);
    h.loop->runPosted();
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].buttonID, "a");
    EXPECT_EQ(h.model->busyButtonID(), std::nullopt);

    h.model->press(h.model->buttons()[1]);
    // After the outcome, both a press and dismiss do nothing.
    h.model->dismiss();
    EXPECT_EQ(h.handler->calls.size(), 1u);
    EXPECT_EQ(h.outcomes.size(), 1u);
}

TEST(DialogModel, ValidationStopsAPressBeforeTheHandler) {
    Field name = field("name", FieldType::text, true);
    Field count = field("count", FieldType::number);
    count.regexError = LocalizedText(std::map<std::string, std::string>{{"en", "Whole screens only"},
                                                                         {"de", "Nur ganze Bildschirme"}});
    Harness h(dialogWith({name, count}, {button("ok"), button("skip", true, false)}));
    // Whitespace alone counts as missing for a required field.
    h.model->setValue("  \t", "name");
    // abc is not a number, so count fails and shows its regexError in the first language, en.
    h.model->setValue("abc", "count");

    h.model->press(h.model->buttons()[0]);
    EXPECT_TRUE(h.handler->calls.empty());
    EXPECT_EQ(h.model->busyButtonID(), std::nullopt);
    const FieldValueMap expected{{"name", "Required"}, {"count", "Whole screens only"}};
    EXPECT_EQ(h.model->errors(), expected);

    // A button that does not validate goes through with the same values.
    h.handler->answer = true;
    // skip does not validate, so it passes with the values exactly as typed, whitespace kept.
    h.model->press(h.model->buttons()[1]);
    h.loop->runPosted();
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].fields, (FieldValueMap{{"name", "  \t"}, {"count", "abc"}}));
}

TEST(DialogModel, EditingReChecksOnlyFieldsThatShowAMessage) {
    Field name = field("name", FieldType::text, true);
    Field count = field("count", FieldType::number, true);
    count.regexError = LocalizedText("Whole screens only");
    Field code = field("code", FieldType::text);
    code.regex = "^[A-Z]{2}$";
    Harness h(dialogWith({name, count, code}, {button("ok")}));

    // A regex mismatch while typing shows nothing, since code has no message yet.
    h.model->setValue("x", "code");
    EXPECT_TRUE(h.model->errors().empty()) << "no message appears while typing";
    h.model->setValue("", "code");
    // validate() checks every field; the empty code passes because it is not required.
    EXPECT_FALSE(h.model->validate());
    EXPECT_EQ(h.model->errors(), (FieldValueMap{{"name", "Required"}, {"count", "Required"}}));

    struct Step {
        const char* what;
        const char* id;
        const char* value;
        std::optional<std::string> message;
    };
    // The steps share one model and run in order, each starting from the messages the one before
    // left.
    const Step steps[] = {
        {"a required field gets a value", "name", "J", std::nullopt},
        {"emptied again, but it no longer shows a message", "name", "", std::nullopt},
        // The custom text stands for every failure but a missing value, as in validate().
        {"not a number", "count", "abc", "Whole screens only"},
        {"still not a number", "count", "abd", "Whole screens only"},
        {"emptied", "count", "", "Required"},
        {"a number", "count", "2", std::nullopt},
        {"no longer re-checked once valid", "count", "x", std::nullopt},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        h.model->setValue(s.value, s.id);
        EXPECT_EQ(h.model->binding(s.id), s.value);
        const auto it = h.model->errors().find(s.id);
        EXPECT_EQ(it == h.model->errors().end() ? std::nullopt : std::optional<std::string>(it->second), s.message);
    }
}

TEST(DialogModel, ANonClosingButtonLeavesTheDialogOpen) {
    Harness h(dialogWith({}, {button("ok"), button("open", false)}));
    // note is no declared field, yet its value is stored and carried into the outcome.
    h.model->setValue("kept", "note");
    h.handler->answer = true;
    h.model->press(h.model->buttons()[1]);
    h.loop->runPosted();
    EXPECT_EQ(h.handler->calls.size(), 1u);
    EXPECT_TRUE(h.outcomes.empty());
    EXPECT_EQ(h.model->busyButtonID(), std::nullopt);
    EXPECT_EQ(h.model->binding("note"), "kept");
    // A handler that says no keeps it open too, and the user may try again.
    h.handler->answer = false;
    h.model->press(h.model->buttons()[0]);
    h.loop->runPosted();
    EXPECT_TRUE(h.outcomes.empty());
    h.handler->answer = true;
    h.model->press(h.model->buttons()[0]);
    h.loop->runPosted();
    ASSERT_EQ(h.outcomes.size(), 1u);
    // No defer minutes, and timedOut is left at its default.
    EXPECT_EQ(h.outcomes[0], (DialogOutcome{RunOutcome::button, "ok", {{"note", "kept"}}, std::nullopt}));
}

TEST(DialogModel, WithoutAHandlerAClosingButtonFinishesAtOnce) {
    Harness h(dialogWith({}, {button("ok")}));
    // With no handler the outcome arrives during press, without runPosted.
    h.model->actionHandler.reset();
    h.model->press(h.model->buttons()[0]);
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].buttonID, "ok");

    // The model holds its handler weakly: a handler that is gone counts as none.
    Harness gone(dialogWith({}, {button("ok")}));
    gone.handler.reset();
    // Passing defer minutes makes the outcome deferred, here 30.
    gone.model->press(gone.model->buttons()[0], 30);
    ASSERT_EQ(gone.outcomes.size(), 1u);
    EXPECT_EQ(gone.outcomes[0], (DialogOutcome{RunOutcome::deferred, "ok", {}, 30}));
}

TEST(DialogModel, TheHandlerSeesTheValuesOfThePressAndTheOutcomeThoseAfterIt) {
    Harness h(dialogWith({}, {button("ok")}));
    h.model->setValue("before", "note");
    // The handler gets the values at the moment of the press; the outcome takes those present when
    // the answer arrives.
    h.model->press(h.model->buttons()[0], 240);
    h.model->setValue("after", "note");
    h.handler->reply(true);
    h.loop->runPosted();
    EXPECT_EQ(h.handler->calls[0].fields, (FieldValueMap{{"note", "before"}}));
    EXPECT_EQ(h.handler->calls[0].deferMinutes, 240);
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0], (DialogOutcome{RunOutcome::deferred, "ok", {{"note", "after"}}, 240}));
    // Later edits do not reach the outcome.
    h.model->setValue("later", "note");
    // finished() keeps the values the outcome was made with.
    EXPECT_EQ(h.model->finished()->fields.at("note"), "after");
}

TEST(DialogModel, DeliversExactlyOneOutcome) {
    Harness h(dialogWith({}, {button("ok")}, 5));
    h.model->start();
    h.model->press(h.model->buttons()[0]);
    h.model->dismiss();  // arrives while the press is busy and wins
    ASSERT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.outcomes[0].outcome, RunOutcome::dismissed);
    // Dismissing also stops the countdown timer.
    EXPECT_EQ(h.loop->runningTimers(), 0u);

    h.handler->reply(true);
    h.loop->runPosted();
    // A direct finish after the outcome is ignored as well.
    h.model->finish(DialogOutcome{RunOutcome::cancelled, std::nullopt, {}, std::nullopt});
    EXPECT_EQ(h.outcomes.size(), 1u);
    EXPECT_EQ(h.model->finished()->outcome, RunOutcome::dismissed);
    EXPECT_EQ(h.model->busyButtonID(), std::nullopt);
    EXPECT_EQ(h.count(DialogModel::Property::finished), 1);
    // A finished dialog starts no timer.
    h.model->start();
    // Still 1, the count from the first start.
    EXPECT_EQ(h.loop->timersStarted, 1);
}

TEST(DialogModel, OnlyTheFirstAnswerOfTheHandlerCountsFromAnyThread) {
    Harness h(dialogWith({}, {button("open", false)}));
    h.model->press(h.model->buttons()[0]);
    // Copied, so the same completion can be called again, and from another thread.
    DialogActionHandler::Completion done = h.handler->pending.front();
    std::thread([&] {
        done(true);
        // Only the first call of a completion counts; this second one is ignored.
        done(false);
    }).join();
    // Nothing changes before the answer is back on the UI thread.
    EXPECT_EQ(h.model->busyButtonID(), "open");
    h.loop->runPosted();
    EXPECT_EQ(h.model->busyButtonID(), std::nullopt);
    h.model->press(h.model->buttons()[0]);
    EXPECT_EQ(h.handler->calls.size(), 2u);
    // The stale answer must not end the second press, so the button stays busy.
    done(true);  // a stale answer for the first press
    h.loop->runPosted();
    EXPECT_EQ(h.model->busyButtonID(), "open");
}

TEST(DialogModel, AnswersAndTicksForAModelThatIsGoneDoNothing) {
    Harness h(dialogWith({}, {button("ok")}, 1, "ok"));
    h.model->start();
    h.model->press(h.model->buttons()[0]);
    // The model is destroyed with a press pending and its timer running; the answer and the tick
    // that follow must find nothing to act on.
    h.model.reset();
    h.handler->reply(true);
    h.loop->fire();
    EXPECT_TRUE(h.outcomes.empty());
}

TEST(DialogModel, TheHostMayDropTheModelWhenItFinishes) {
    // The presenter lets go of the model in its finish callback; the press
    // that finished it must not touch it afterwards.
    for (const bool withHandler : {false, true}) {
        SCOPED_TRACE(withHandler ? "handler" : "no handler");
        Harness h(dialogWith({}, {button("ok")}, 1, "ok"));
        if (!withHandler)
            h.model->actionHandler.reset();
        h.handler->answer = true;
        h.model->onFinish = [&h](const DialogOutcome& outcome) {
            h.outcomes.push_back(outcome);
            // Resetting inside onFinish destroys the model while its own press or tick is still
            // unwinding.
            h.model.reset();
        };
        h.model->start();
        h.loop->fire();
        ASSERT_EQ(h.outcomes.size(), 1u);
        EXPECT_EQ(h.outcomes[0].buttonID, "ok");
        EXPECT_EQ(h.model, nullptr);
    }
}

TEST(DialogModel, NotifiesOnlyOnChange) {
    Harness h(dialogWith({field("name", FieldType::text, true)}, {button("ok")}, 2));
    // Two validations with the same result notify errors only once.
    h.model->validate();
    h.model->validate();
    EXPECT_EQ(h.count(DialogModel::Property::errors), 1);
    // Storing a value always reports values; an unchanged message does not.
    h.model->setValue("", "name");
    h.model->setValue("", "name");
    EXPECT_EQ(h.count(DialogModel::Property::values), 2);
    EXPECT_EQ(h.count(DialogModel::Property::errors), 1);
    h.model->start();
    h.loop->fire();
    // One tick changes remainingSeconds once.
    EXPECT_EQ(h.count(DialogModel::Property::remainingSeconds), 1);
    h.model->actionHandler.reset();
    h.model->setValue("J", "name");
    h.model->press(h.model->buttons()[0]);
    // Busy goes on and off around the press, which finishes the dialog.
    EXPECT_EQ(h.count(DialogModel::Property::busyButtonID), 2);
    EXPECT_EQ(h.count(DialogModel::Property::finished), 1);
}

TEST(DialogModel, ResolvesTextsWithItsLanguages) {
    auto loop = std::make_shared<ManualMainLoop>();
    DialogModel model(dialogWith({}, {}), Branding{}, {"de-CH", "en"}, loop);
    const LocalizedText text(std::map<std::string, std::string>{{"en", "Restart"}, {"de", "Neu starten"}});
    // de-CH selects the de text ahead of en, the second language.
    EXPECT_EQ(model.text(text), "Neu starten");
    // A missing text resolves as empty.
    EXPECT_EQ(model.text(std::nullopt), "");
    // A window without buttons offers the built-in OK.
    ASSERT_EQ(model.buttons().size(), 1u);
    EXPECT_EQ(model.buttons()[0].id, "ok");
}

TEST(DialogModel, DeferralLabelsUseOneWholeUnit) {
    struct Case {
        std::int64_t minutes;
        const char* english;
        const char* german;
    };
    // Whole days come first, then whole hours, else minutes: 90 is no whole hour and stays in
    // minutes, and 0 counts as whole days.
    const Case cases[] = {
        {1440, "1 day", "1 Tag"},       {2880, "2 days", "2 Tage"},         {60, "1 hour", "1 Stunde"},
        {120, "2 hours", "2 Stunden"},  {240, "4 hours", "4 Stunden"},      {90, "90 minutes", "90 Minuten"},
        {30, "30 minutes", "30 Minuten"}, {1, "1 minute", "1 Minute"},      {0, "0 days", "0 Tage"},
        {4320, "3 days", "3 Tage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minutes);
        EXPECT_EQ(DialogModel::deferLabel(c.minutes, "en"), c.english);
        EXPECT_EQ(DialogModel::deferLabel(c.minutes, "de"), c.german);
    }
}

TEST(DialogModel, CountdownTextIsAZeroPaddedClock) {
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Under an hour the clock shows MM:SS, from an hour on HH:MM:SS, and hours grow past two
    // digits: 360000 seconds gives 100:00:00.
    const Case cases[] = {
        {3599, "59:59"}, {3600, "01:00:00"}, {299, "04:59"}, {61, "01:01"},
        {86399, "23:59:59"}, {360000, "100:00:00"},
    };
    auto loop = std::make_shared<ManualMainLoop>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        // The text comes from the configured timeout before start is called.
        DialogModel model(dialogWith({}, {}, c.seconds), Branding{}, {"en"}, loop);
        EXPECT_EQ(model.countdownText("en"), c.text);
    }

    Dialog hidden = dialogWith({}, {}, 90);
    hidden.showCountdown = false;
    // With showCountdown off there is no text, though the dialog has a timeout.
    EXPECT_EQ(DialogModel(hidden, Branding{}, {"en"}, loop).countdownText("en"), std::nullopt);

    Harness h(dialogWith({}, {button("ok")}, 1));
    EXPECT_EQ(h.model->countdownText("en"), "00:01");
    h.model->start();
    h.loop->fire();
    // After the last tick the clock reads 00:00.
    EXPECT_EQ(h.model->countdownText("en"), "00:00");
}

} // namespace
} // namespace tallowick
