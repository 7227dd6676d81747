/*
 * Keeps the state of one on-screen dialog and drives it to a single outcome. The constructor seeds
 * field values from the fields' defaults, and start() runs a one-second repeating timer whose
 * tick() counts remainingSeconds down and calls timeout() at zero. Presses go through
 * beginPress(), which validates, marks the busy button and hands the press to the weakly held
 * action handler; the handler's first answer is posted back to the loop and lands in endPress().
 * Every ending passes through finish(), which drops the timer, records the outcome and calls
 * onFinish last. Deferred work holds self_ weakly, so it does nothing once the model is destroyed.
 */
#include "TallowickUI/Model/DialogModel.hpp"

#include "TallowickKit/Logging/Log.hpp"

#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdio>
#include <utility>

namespace tallowick {
namespace {

using namespace std::chrono_literals;

// Turns the weak handle into the model pointer, or null once the model and its self_ are gone;
// every deferred task checks it before touching the model.
DialogModel* alive(const std::weak_ptr<DialogModel*>& weak) {
    const auto self = weak.lock();
    return self ? *self : nullptr;
}

// An empty tag means the ICU default locale.
icu::Locale localeFor(const std::string& tag) {
    return tag.empty() ? icu::Locale::getDefault() : icu::Locale(tag.c_str());
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A default value wins for any field type. Otherwise a required dropdown without a placeholder, or
// a required radio, starts on its first option; checkboxes and toggles start as "false". Every
// other field gets no entry, so binding() returns "" for it.
FieldValueMap seededValues(const std::vector<Field>& fields) {
    FieldValueMap values;
    for (const Field& field : fields) {
        if (field.defaultValue) {
            values.insert_or_assign(field.id, *field.defaultValue);
            continue;
        }
        switch (field.type) {
        case FieldType::dropdown:
        case FieldType::radio:
            // A dropdown with a placeholder shows it until the user chooses,
            // so that a required one is answered, not passed on its first
            // option unread.
            if (field.type == FieldType::dropdown && field.placeholder)
                break;
            // For example, a required radio with options A and B starts at A; one that is not
            // required, or has no options, starts with no value.
            if (field.required && !field.options.empty())
                values.insert_or_assign(field.id, field.options.front().value);
            break;
        case FieldType::checkbox:
        case FieldType::toggle:
            values.insert_or_assign(field.id, "false");
            break;
        default:
            break;
        }
    }
    return values;
}

} // namespace

// values_ is built from dialog_.fields, so dialog_ must stay declared before values_ in the class.
DialogModel::DialogModel(Dialog dialog, Branding branding, std::vector<std::string> languages,
                         std::shared_ptr<MainLoop> loop)
    : dialog_(std::move(dialog)),
      branding_(std::move(branding)),
      languages_(std::move(languages)),
      loop_(std::move(loop)),
      values_(seededValues(dialog_.fields)),
      self_(std::make_shared<DialogModel*>(this)) {
    // A time-out of zero or less leaves remainingSeconds() empty, so tick() and countdownText() do
    // nothing.
    if (dialog_.timeoutSeconds > 0)
        remainingSeconds_ = dialog_.timeoutSeconds;
}

DialogModel::~DialogModel() = default;

std::string DialogModel::text(const std::optional<LocalizedText>& text) const {
    return text ? text->resolved(languages_) : std::string();
}

std::vector<DialogButton> DialogModel::buttons() const {
    return dialog_.effectiveButtons();
}

void DialogModel::start() {
    logDebug(LogCategory::ui, "Dialog appeared: " + dialog_.id + " timeout=" + std::to_string(dialog_.timeoutSeconds));
    // A finished dialog keeps no timer, whoever asks.
    if (dialog_.timeoutSeconds < 1 || timer_ || finished_)
        return;
    // The timer holds only the weak handle; finish() drops it by resetting timer_.
    timer_ = loop_->startRepeating(1000ms, [weak = weakSelf()] {
        if (DialogModel* model = alive(weak))
            model->tick();
    });
}

bool DialogModel::press(const DialogButton& button, std::optional<std::int64_t> deferMinutes, bool skipValidation) {
    // A press dropped because the dialog is finished or busy still answers true; only a failed
    // validation answers false.
    return beginPress(button, deferMinutes, skipValidation, false) != PressStart::invalid;
}

DialogModel::PressStart DialogModel::beginPress(const DialogButton& button, std::optional<std::int64_t> deferMinutes,
                                                bool skipValidation, bool fromTimeout) {
    if (finished_)
        return PressStart::droppedFinished;
    // One press at a time: later presses are dropped, not queued.
    if (busyButtonID_)
        return PressStart::droppedBusy;
    if (button.validates && !skipValidation && !validate())
        return PressStart::invalid;

    setBusyButtonID(button.id);
    // With no handler left, the press counts as succeeded at once.
    const std::shared_ptr<DialogActionHandler> handler = actionHandler.lock();
    if (!handler) {
        // May finish the dialog, and the host may then drop the model.
        endPress(button, deferMinutes, fromTimeout, true);
        return PressStart::started;
    }

    // The handler may answer from any thread, late or twice; only its first
    // answer counts, and it is taken back to the UI thread, where the model
    // may no longer exist.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    DialogActionHandler::Completion done = [answered, weak = weakSelf(), loop = loop_, button, deferMinutes,
                                            fromTimeout](bool succeeded) {
        // exchange() returns the earlier flag, so only the first call of this completion goes on,
        // from whichever thread it comes.
        if (answered->exchange(true))
            return;
        // Runs endPress() on the UI thread; the captured loop pointer keeps the loop alive even
        // when the model is gone.
        loop->post([weak, button, deferMinutes, fromTimeout, succeeded] {
            if (DialogModel* model = alive(weak))
                model->endPress(button, deferMinutes, fromTimeout, succeeded);
        });
    };
    // The handler gets the values as they stood at the press, not the live map.
    const FieldValueMap fields = values_;
    handler->perform(button, fields, deferMinutes, fromTimeout ? PressCause::timeout : PressCause::person,
                     std::move(done));
    return PressStart::started;
}

void DialogModel::endPress(const DialogButton& button, std::optional<std::int64_t> deferMinutes, bool fromTimeout,
                           bool succeeded) {
    // Taken before finish(), since onFinish may destroy the model; expired() then tells whether
    // any member may still be touched.
    const auto self = weakSelf();
    if (succeeded && button.closes) {
        // A deferral count makes the outcome deferred; without one a closing button gives a button
        // outcome.
        finish(DialogOutcome{deferMinutes ? RunOutcome::deferred : RunOutcome::button, button.id, values_,
                             deferMinutes, fromTimeout});
        if (self.expired())
            return;
    }
    // Clears the busy mark, so a dialog left open accepts presses again.
    setBusyButtonID(std::nullopt);
    if (fromTimeout) {
        // The time-out button runs once; a press that leaves the dialog open
        // (it does not close, or the handler said no) still ends it, rather
        // than repeating the button's actions every second.
        timeoutPress_ = TimeoutPress::done;
        // Ignored by finish() when the closing press above has already finished the dialog.
        finish(DialogOutcome{RunOutcome::timeout, std::nullopt, values_, std::nullopt, true});
    }
}

void DialogModel::finish(DialogOutcome outcome) {
    if (finished_)
        return;
    timer_.reset();
    finished_ = std::move(outcome);
    // The outcome and callback are copied to the stack, so calling onFinish stays valid even if it
    // destroys the model.
    const DialogOutcome delivered = *finished_;
    const auto callback = onFinish;
    notify(Property::finished);
    // Last: the host may drop the model from here.
    if (callback)
        callback(delivered);
}

void DialogModel::dismiss() {
    // Unlike a default DialogOutcome, the fields carry the current values; timedOut stays false.
    finish(DialogOutcome{RunOutcome::dismissed, std::nullopt, values_, std::nullopt});
}

std::string DialogModel::binding(const std::string& fieldID) const {
    const auto it = values_.find(fieldID);
    return it == values_.end() ? std::string() : it->second;
}

// An unchanged value still reports values. A field without a shown message is not checked until
// validate(); one with a message is re-checked and its message removed or replaced, with no notice
// when it is unchanged.
void DialogModel::setValue(std::string value, const std::string& fieldID) {
    values_.insert_or_assign(fieldID, std::move(value));
    notify(Property::values);

    const auto shown = errors_.find(fieldID);
    if (shown == errors_.end())
        return;
    for (const Field& field : dialog_.fields) {
        if (field.id != fieldID)
            continue;
        const std::optional<std::string> message = fieldMessage(field);
        if (!message)
            errors_.erase(shown);
        else if (shown->second != *message)
            shown->second = *message;
        else
            return;
        notify(Property::errors);
        return;
    }
}

bool DialogModel::validate() {
    FieldValueMap found;
    for (const Field& field : dialog_.fields) {
        if (std::optional<std::string> message = fieldMessage(field))
            found.insert_or_assign(field.id, std::move(*message));
    }
    // errors_ is replaced and announced only when the messages differ, so failing validate() twice
    // in a row notifies once.
    const bool valid = found.empty();
    if (found != errors_) {
        errors_ = std::move(found);
        notify(Property::errors);
    }
    return valid;
}

// A missing value keeps the "Required" message; any other message from Field::validate() is
// replaced by the field's regexError text when it has one.
std::optional<std::string> DialogModel::fieldMessage(const Field& field) const {
    const auto it = values_.find(field.id);
    const std::optional<std::string> value =
        it == values_.end() ? std::nullopt : std::optional<std::string>(it->second);
    std::optional<std::string> message = field.validate(value, languages_);
    // The administrator's own text replaces every failure but a missing
    // value, in the first check and while the user corrects the field alike.
    if (!message || *message == "Required" || !field.regexError)
        return message;
    return text(field.regexError);
}

void DialogModel::tick() {
    if (!remainingSeconds_ || finished_)
        return;
    // From 3 the ticks show 2, then 1; the third tick sets 0 and calls timeout().
    if (*remainingSeconds_ > 1) {
        setRemainingSeconds(*remainingSeconds_ - 1);
        return;
    }
    setRemainingSeconds(0);
    timeout();
}

// buttons() returns a new vector, so the match can be moved out; an ID that names no button counts
// as none.
std::optional<DialogButton> DialogModel::timeoutButton() const {
    if (!dialog_.timeoutButtonID)
        return std::nullopt;
    for (DialogButton& button : buttons()) {
        if (button.id == *dialog_.timeoutButtonID)
            return std::move(button);
    }
    return std::nullopt;
}

void DialogModel::timeout() {
    if (finished_)
        return;
    // Without a time-out button the dialog ends as timed out at once.
    if (!timeoutButton()) {
        finish(DialogOutcome{RunOutcome::timeout, std::nullopt, values_, std::nullopt, true});
        return;
    }
    // Pressed once; tried again on a later tick only when the press was
    // dropped because another one was in progress.
    if (timeoutPress_ != TimeoutPress::notTried)
        return;
    // After reaching zero each tick calls timeout() again; the scheduled state keeps those calls
    // from posting a second press.
    timeoutPress_ = TimeoutPress::scheduled;
    loop_->post([weak = weakSelf()] {
        if (DialogModel* model = alive(weak))
            model->pressTimeoutButton();
    });
}

void DialogModel::pressTimeoutButton() {
    const std::optional<DialogButton> button = timeoutButton();
    if (finished_ || !button)
        return;
    std::optional<std::int64_t> deferMinutes;
    // The first deferral choice is used, so options 60 and 1440 give 60 minutes and, on a closing
    // success, a deferred outcome.
    if (const auto options = button->deferralOptions(); options && !options->empty())
        deferMinutes = options->front();
    // Set before the press, since the model may be gone once beginPress() returns; only a busy
    // drop, which leaves it alive, resets it to notTried so a later tick retries.
    timeoutPress_ = TimeoutPress::running;
    // A started press may already have finished the dialog and let the host
    // drop the model: touch nothing after it.
    if (beginPress(*button, deferMinutes, true, true) == PressStart::droppedBusy)
        timeoutPress_ = TimeoutPress::notTried;
}

void DialogModel::notify(Property property) {
    if (observer)
        observer(property);
}

void DialogModel::setRemainingSeconds(std::optional<std::int64_t> seconds) {
    if (remainingSeconds_ == seconds)
        return;
    remainingSeconds_ = seconds;
    notify(Property::remainingSeconds);
}

void DialogModel::setBusyButtonID(std::optional<std::string> id) {
    if (busyButtonID_ == id)
        return;
    busyButtonID_ = std::move(id);
    notify(Property::busyButtonID);
}

std::string DialogModel::deferLabel(std::int64_t minutes) {
    return deferLabel(minutes, std::string());
}

// 1440 gives "1 day", 240 "4 hours", 90 "90 minutes"; 0 divides by 1440 and is formatted in days.
std::string DialogModel::deferLabel(std::int64_t minutes, const std::string& locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureUnit* unit = nullptr;
    std::int64_t count = minutes;
    if (minutes % 1440 == 0) {
        unit = icu::MeasureUnit::createDay(status);
        count = minutes / 1440;
    } else if (minutes % 60 == 0) {
        unit = icu::MeasureUnit::createHour(status);
        count = minutes / 60;
    } else {
        unit = icu::MeasureUnit::createMinute(status);
    }
    // The measure adopts the unit, also when it fails.
    const icu::Measure measure(icu::Formattable(count), unit, status);
    const icu::MeasureFormat format(localeFor(locale), UMEASFMT_WIDTH_WIDE, status);
    icu::UnicodeString out;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    if (U_SUCCESS(status))
        format.formatMeasures(&measure, 1, out, position, status);
    // Any ICU failure or empty output falls back to minutes, as "90 min".
    if (U_FAILURE(status) || out.isEmpty())
        return std::to_string(minutes) + " min";
    return utf8(out);
}

std::optional<std::string> DialogModel::countdownText() const {
    return countdownText(std::string());
}

std::optional<std::string> DialogModel::countdownText(const std::string& locale) const {
    if (!dialog_.showCountdown || !remainingSeconds_)
        return std::nullopt;
    // A negative count shows as zero.
    const std::int64_t total = *remainingSeconds_ < 0 ? 0 : *remainingSeconds_;

    UErrorCode status = U_ZERO_ERROR;
    // Uses the locale's time separator, or ":" when ICU fails or gives none.
    const icu::DateFormatSymbols symbols(localeFor(locale), status);
    std::string separator = ":";
    if (U_SUCCESS(status)) {
        icu::UnicodeString text;
        symbols.getTimeSeparatorString(text);
        if (!text.isEmpty())
            separator = utf8(text);
    }

    const auto two = [](std::int64_t n) {
        char buffer[24];
        // %02lld only sets a minimum width, so 100 hours print as "100".
        std::snprintf(buffer, sizeof buffer, "%02lld", static_cast<long long>(n));
        return std::string(buffer);
    };
    // For 3725 seconds: hours 1, minutes 62 % 60 = 2, seconds 5, giving "01:02:05"; 125 seconds
    // give "02:05".
    const std::int64_t seconds = total % 60;
    const std::int64_t minutes = total / 60 % 60;
    if (total < 3600)
        return two(minutes) + separator + two(seconds);
    return two(total / 3600) + separator + two(minutes) + separator + two(seconds);
}

} // namespace tallowick
