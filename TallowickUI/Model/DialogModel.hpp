#pragma once

// The state of one dialog while it is on screen, and the one place where its
// course is decided: the field values (always text), the validation
// messages, the seconds left before the time-out, the button being
// processed, and the single outcome that ends the dialog.
//
// Plain C++ on the UI thread, without Qt: views reach it through
// DialogViewModel, tests drive it with a hand-moved main loop. Every way a
// dialog ends goes through finish(), so exactly one outcome is delivered.

#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"
#include "TallowickUI/Model/MainLoop.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

using FieldValueMap = std::map<std::string, std::string>;

// How a dialog ended. The dialog UI never produces RunOutcome::error.
struct DialogOutcome {
    RunOutcome outcome = RunOutcome::dismissed;
    std::optional<std::string> buttonID;     // button and deferred only
    FieldValueMap fields;                    // empty for cancelled
    std::optional<std::int64_t> deferMinutes;  // deferred only
    bool timedOut = false;                     // the time-out ended it, by itself or by a press

    bool operator==(const DialogOutcome&) const = default;
};

// What pressed a button: the person, or the dialog's time-out pressing its
// time-out button.
enum class PressCause { person, timeout };

// What a host does when a button is pressed: the agent runs the button's
// actions, the preview only describes them. Held weakly by the model.
class DialogActionHandler {
public:
    virtual ~DialogActionHandler() = default;

    // Called with true when the press succeeded (a closing button may then
    // end the dialog), false to keep the dialog open without a word. May be
    // called from any thread; calls after the first, and calls for a model
    // that no longer exists, are ignored.
    using Completion = std::function<void(bool succeeded)>;

    // Performs the button's actions. Called on the UI thread, once per
    // accepted press and never while an earlier call is unanswered.
    virtual void perform(const DialogButton& button, const FieldValueMap& fields,
                         std::optional<std::int64_t> deferMinutes, PressCause cause, Completion done) = 0;
};

class DialogModel {
public:
    // The observable properties, named in change notifications.
    enum class Property { values, errors, remainingSeconds, busyButtonID, finished };

    DialogModel(Dialog dialog, Branding branding, std::vector<std::string> languages,
                std::shared_ptr<MainLoop> loop);
    ~DialogModel();
    DialogModel(const DialogModel&) = delete;
    DialogModel& operator=(const DialogModel&) = delete;

    // Fixed parts.
    const Dialog& dialog() const { return dialog_; }
    const Branding& branding() const { return branding_; }
    const std::vector<std::string>& languages() const { return languages_; }

    // Observable parts. Replacing one with an equal value notifies nobody,
    // except setValue(), which always reports `values`.
    const FieldValueMap& values() const { return values_; }
    const FieldValueMap& errors() const { return errors_; }
    std::optional<std::int64_t> remainingSeconds() const { return remainingSeconds_; }
    const std::optional<std::string>& busyButtonID() const { return busyButtonID_; }
    const std::optional<DialogOutcome>& finished() const { return finished_; }

    // Hooks the presenter attaches. An observer must not destroy the model;
    // onFinish may.
    std::weak_ptr<DialogActionHandler> actionHandler;
    std::function<void(const DialogOutcome&)> onFinish;
    std::function<void(Property)> observer;

    // "" for none, else the text for the model's languages.
    std::string text(const std::optional<LocalizedText>& text) const;

    // The buttons to show, in configured order.
    std::vector<DialogButton> buttons() const;

    // Logs the appearance and, the first time with a time-out, starts the
    // one-second countdown. May be called again; later calls only log.
    void start();

    // One button press. Dropped when the dialog has finished or another
    // press is in progress; stops at a failed validation unless skipped,
    // and then answers false (the messages are in errors()).
    bool press(const DialogButton& button, std::optional<std::int64_t> deferMinutes = std::nullopt,
               bool skipValidation = false);

    // Ends the dialog with this outcome; every later call is ignored.
    void finish(DialogOutcome outcome);

    // Finishes as dismissed with the current values.
    void dismiss();

    // The field's current value, "" when it has none.
    std::string binding(const std::string& fieldID) const;

    // Stores a value; re-checks a field only while it shows a message.
    void setValue(std::string value, const std::string& fieldID);

    // Checks every field into errors(); true when none has a message.
    bool validate();

    // The label of a deferral choice, in the user's locale or the one given
    // ("1 day", "4 hours", "90 minutes").
    static std::string deferLabel(std::int64_t minutes);
    static std::string deferLabel(std::int64_t minutes, const std::string& locale);

    // The remaining time as "MM:SS" below an hour, "HH:MM:SS" from an hour
    // on, when the countdown is shown; none otherwise.
    std::optional<std::string> countdownText() const;
    std::optional<std::string> countdownText(const std::string& locale) const;

private:
    enum class PressStart { started, droppedFinished, droppedBusy, invalid };
    enum class TimeoutPress { notTried, scheduled, running, done };

    PressStart beginPress(const DialogButton& button, std::optional<std::int64_t> deferMinutes,
                          bool skipValidation, bool fromTimeout);
    void endPress(const DialogButton& button, std::optional<std::int64_t> deferMinutes, bool fromTimeout,
                  bool succeeded);
    void tick();
    void timeout();
    void pressTimeoutButton();
    std::optional<DialogButton> timeoutButton() const;
    std::optional<std::string> fieldMessage(const Field& field) const;
    void notify(Property property);
    void setRemainingSeconds(std::optional<std::int64_t> seconds);
    void setBusyButtonID(std::optional<std::string> id);
    std::weak_ptr<DialogModel*> weakSelf() const { return self_; }

    const Dialog dialog_;
    const Branding branding_;
    const std::vector<std::string> languages_;
    const std::shared_ptr<MainLoop> loop_;

    FieldValueMap values_;
    FieldValueMap errors_;
    std::optional<std::int64_t> remainingSeconds_;
    std::optional<std::string> busyButtonID_;
    std::optional<DialogOutcome> finished_;

    std::unique_ptr<MainLoop::Timer> timer_;
    TimeoutPress timeoutPress_ = TimeoutPress::notTried;
    // Work that outlives a call (timer ticks, posted tasks, handler
    // completions) holds this weakly and does nothing once the model is gone.
    std::shared_ptr<DialogModel*> self_;
};

} // namespace tallowick
