/*
 * Gives the QML views one dialog: it owns a DialogModel, turns the model's fields and buttons into
 * plain QVariant lists once at construction, and reads every other property from the model when
 * asked. The model's observer callback is mapped onto the Qt notify signals, and the countdown
 * text is cached so its signal fires only on a real change. start() also builds the KeyHold that
 * keeps answering keys inactive, and every other verb or image and media query is passed to the
 * model, MediaImageBridge or DialogViewParts.
 */
#include "TallowickUI/Model/DialogViewModel.hpp"

#include "TallowickUI/Model/DialogModel.hpp"
#include "TallowickUI/Model/KeyHold.hpp"

#include "TallowickUI/Media/MediaImageBridge.hpp"
#include "TallowickUI/Model/QtMainLoop.hpp"
#include "TallowickUI/Views/DialogViewParts.hpp"


#include <limits>

namespace tallowick {
namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// A string_view need not end in a null, so its size is passed explicitly instead of relying on a
// terminator.
QString qt(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Converts each key and value to a QString, so the result is a QML-readable map of texts.
QVariantMap textMap(const FieldValueMap& map) {
    QVariantMap out;
    for (const auto& [key, value] : map)
        out.insert(qt(key), qt(value));
    return out;
}

// Labels, placeholders, help and info are resolved through model.text for the model's languages,
// and option labels the same way, so QML receives ready-to-show strings.
QVariantList fieldList(const DialogModel& model) {
    QVariantList list;
    for (const Field& field : model.dialog().fields) {
        QVariantList options;
        for (const FieldOption& option : field.options)
            options.append(QVariantMap{{QStringLiteral("value"), qt(option.value)},
                                       {QStringLiteral("label"), qt(model.text(option.label))}});
        list.append(QVariantMap{
            {QStringLiteral("id"), qt(field.id)},
            {QStringLiteral("type"), qt(rawValue(field.type))},
            {QStringLiteral("label"), qt(model.text(field.label))},
            {QStringLiteral("required"), field.required},
            {QStringLiteral("placeholder"), qt(model.text(field.placeholder))},
            {QStringLiteral("help"), qt(model.text(field.help))},
            {QStringLiteral("info"), qt(model.text(field.info))},
            {QStringLiteral("options"), options},
        });
    }
    return list;
}

QVariantList buttonList(const DialogModel& model) {
    QVariantList list;
    for (const DialogButton& button : model.buttons()) {
        // A button without deferral options reports an explicit null, so QML can test
        // deferralOptions against null rather than an empty list.
        QVariant deferrals = QVariant::fromValue(nullptr);
        if (const auto options = button.deferralOptions()) {
            QVariantList choices;
            for (const std::int64_t minutes : *options)
                choices.append(QVariantMap{{QStringLiteral("minutes"), static_cast<qlonglong>(minutes)},
                                           {QStringLiteral("label"), qt(DialogModel::deferLabel(minutes))}});
            deferrals = choices;
        }
        list.append(QVariantMap{
            {QStringLiteral("id"), qt(button.id)},
            {QStringLiteral("label"), qt(model.text(button.label))},
            {QStringLiteral("role"), qt(rawValue(button.role))},
            {QStringLiteral("closes"), button.closes},
            {QStringLiteral("validates"), button.validates},
            {QStringLiteral("deferralOptions"), deferrals},
        });
    }
    return list;
}

} // namespace

// Delegates to the other constructor with a Qt event-loop MainLoop.
DialogViewModel::DialogViewModel(Dialog dialog, Branding branding, std::vector<std::string> languages,
                                 QObject* parent)
    : DialogViewModel(std::move(dialog), std::move(branding), std::move(languages), std::make_shared<QtMainLoop>(),
                      parent) {}

DialogViewModel::DialogViewModel(Dialog dialog, Branding branding, std::vector<std::string> languages,
                                 std::shared_ptr<MainLoop> loop, QObject* parent)
    : QObject(parent),
      loop_(loop),
      model_(std::make_unique<DialogModel>(std::move(dialog), std::move(branding), std::move(languages),
                                           std::move(loop))) {
    // Fields and buttons are built once here, since their properties are CONSTANT and never
    // re-read.
    fields_ = fieldList(*model_);
    buttons_ = buttonList(*model_);
    // Seeds the cache that refreshCountdown compares against, so the first tick only signals if
    // the text actually differs.
    countdownText_ = qt(model_->countdownText().value_or(std::string()));
    // Each model property maps to one signal; a busyButtonID change also serves the busy property,
    // which shares that notify signal.
    model_->observer = [this](DialogModel::Property property) {
        switch (property) {
        case DialogModel::Property::values: emit valuesChanged(); break;
        case DialogModel::Property::errors: emit errorsChanged(); break;
        case DialogModel::Property::remainingSeconds:
            emit remainingSecondsChanged();
            // The countdown text depends only on the remaining time, so it is re-derived only
            // here.
            refreshCountdown();
            break;
        case DialogModel::Property::busyButtonID: emit busyButtonIDChanged(); break;
        case DialogModel::Property::finished: emit finishedChanged(); break;
        }
    };
}

DialogViewModel::~DialogViewModel() {
    // Clears the callback before members are torn down, so anything the model reports while being
    // destroyed cannot reach this object's signals.
    model_->observer = nullptr;
}

void DialogViewModel::refreshCountdown() {
    QString text = qt(model_->countdownText().value_or(std::string()));
    // Skips the signal when a tick leaves the text unchanged.
    if (text == countdownText_)
        return;
    countdownText_ = std::move(text);
    emit countdownTextChanged();
}

QString DialogViewModel::dialogID() const { return qt(model_->dialog().id); }
QString DialogViewModel::style() const { return qt(rawValue(model_->dialog().style)); }
QString DialogViewModel::size() const { return qt(rawValue(model_->dialog().size)); }
QString DialogViewModel::title() const { return qt(model_->text(model_->dialog().title)); }
QString DialogViewModel::subtitle() const { return qt(model_->text(model_->dialog().subtitle)); }
QString DialogViewModel::message() const { return qt(model_->text(model_->dialog().message)); }
QVariantMap DialogViewModel::values() const { return textMap(model_->values()); }
QVariantMap DialogViewModel::errors() const { return textMap(model_->errors()); }

int DialogViewModel::remainingSeconds() const {
    const auto seconds = model_->remainingSeconds();
    if (!seconds)
        return -1;
    // No time-out gives -1; counts beyond int range clamp to INT_MAX rather than wrapping.
    return *seconds > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(*seconds);
}

bool DialogViewModel::busy() const { return model_->busyButtonID().has_value(); }
bool DialogViewModel::finished() const { return model_->finished().has_value(); }

QString DialogViewModel::busyButtonID() const { return qt(model_->busyButtonID().value_or(std::string())); }

// Read once per process through the static; "250" gives 250 ms, "0" gives 0 (no hold), while an
// unparsable or negative value such as "-5" falls back to 1000 ms.
std::chrono::milliseconds DialogViewModel::keyHold() {
    static const std::chrono::milliseconds hold = [] {
        const QByteArray given = qgetenv("TALLOWICK_KEY_HOLD_MS");
        bool ok = false;
        const long long milliseconds = given.toLongLong(&ok);
        return ok && milliseconds >= 0 ? std::chrono::milliseconds(milliseconds) : std::chrono::milliseconds(1000);
    }();
    return hold;
}

void DialogViewModel::start() {
    // The model is told on every call, but the key hold below is created only on the first.
    model_->start();
    if (started_)
        return;
    started_ = true;
    // The desktop is asked through the model, which may learn how later.
    auto desktopIdle = [this]() -> std::optional<std::chrono::milliseconds> {
        return desktopIdle_ ? desktopIdle_() : std::nullopt;
    };
    // A length from setKeyHold overrides the process-wide default; it is read only here, so it
    // must be set before the first start().
    keyHold_ = std::make_unique<KeyHold>(loop_, keyHoldLength_.value_or(keyHold()), std::move(desktopIdle),
                                         [this] { emit keysHeldChanged(); });
    keyHold_->start();
    // KeyHold::start does not call its change callback, so the initial switch to held is announced
    // here.
    if (keyHold_->held())
        emit keysHeldChanged();
}

bool DialogViewModel::keysHeld() const {
    // False before start(), when no hold exists yet.
    return keyHold_ && keyHold_->held();
}

void DialogViewModel::keyPressed() {
    // Ignored before start().
    if (keyHold_)
        keyHold_->keyPressed();
}

void DialogViewModel::keyboardTaken() {
    if (keyHold_)
        keyHold_->keyboardTaken();
}

QString DialogViewModel::binding(const QString& fieldID) const { return qt(model_->binding(fieldID.toStdString())); }

void DialogViewModel::setValue(const QString& fieldID, const QString& value) {
    model_->setValue(value.toStdString(), fieldID.toStdString());
}

bool DialogViewModel::validate() { return model_->validate(); }

bool DialogViewModel::press(const QString& buttonID, const QVariant& deferMinutes) {
    std::optional<std::int64_t> minutes;
    // A missing, null or non-numeric deferMinutes all mean no deferral.
    if (deferMinutes.isValid() && !deferMinutes.isNull()) {
        bool ok = false;
        const qlonglong number = deferMinutes.toLongLong(&ok);
        if (ok)
            minutes = number;
    }
    const std::string id = buttonID.toStdString();
    // Matches the first button with that identifier; when none matches, true is returned because
    // nothing refused the press.
    for (const DialogButton& button : model_->buttons()) {
        if (button.id == id)
            return model_->press(button, minutes, false);
    }
    return true;
}

void DialogViewModel::dismiss() { model_->dismiss(); }

QString DialogViewModel::deferLabel(int minutes) const { return qt(DialogModel::deferLabel(minutes)); }

QVariant DialogViewModel::icon(bool dark) const {
    const Dialog& dialog = model_->dialog();
    // Falls back to the branding's default icon when the dialog has none of its own.
    return MediaImageBridge::choose(dialog.icon ? dialog.icon : model_->branding().defaultIcon, dark);
}

QVariant DialogViewModel::logo(bool dark) const {
    return MediaImageBridge::choose(model_->branding().logo, dark);
}

QVariantList DialogViewModel::footerButtons() const { return DialogViewParts::footerButtons(*model_); }
QString DialogViewModel::supportText() const { return DialogViewParts::supportText(*model_); }
QString DialogViewModel::supportURL() const { return DialogViewParts::supportURL(*model_); }

QVariantList DialogViewModel::mediaItems(bool snapshot) const {
    return DialogViewParts::mediaItems(*model_, snapshot);
}

QVariant DialogViewModel::mediaImage(int index, bool dark) const {
    return DialogViewParts::mediaImage(*model_, index, dark);
}

QString DialogViewModel::decideWebNavigation(const QString& url, const QString& cause) const {
    return DialogViewParts::decideWebNavigation(*model_, url, cause);
}

} // namespace tallowick
