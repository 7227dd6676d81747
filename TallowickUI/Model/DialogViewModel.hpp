#pragma once

// The dialog model as the QML views see it. It owns one DialogModel, gives
// its texts already resolved for the model's languages and its records as
// plain maps, and forwards its changes as signals, each sent only when the
// value it names changed (field values are reported on every edit, as the
// model reports them).
//
// The presenter attaches the host's handler and the finish callback to
// core(); the views call the verbs below.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

// Kept out of this header: moc cannot read the model's C++20 headers.
struct Branding;
struct Dialog;
class DialogModel;
class KeyHold;
class MainLoop;

class DialogViewModel : public QObject {
    Q_OBJECT
    // Fixed parts.
    Q_PROPERTY(QString dialogID READ dialogID CONSTANT)
    Q_PROPERTY(QString style READ style CONSTANT)
    Q_PROPERTY(QString size READ size CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString subtitle READ subtitle CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
    // [{ id, type, label, required, placeholder, help, info,
    //    options: [{ value, label }] }], texts resolved, "" when absent.
    Q_PROPERTY(QVariantList fields READ fields CONSTANT)
    // [{ id, label, role, closes, validates, deferralOptions: [{ minutes, label }] | null }]
    Q_PROPERTY(QVariantList buttons READ buttons CONSTANT)
    // The footer's buttons left to right with their kinds (DialogViewParts).
    Q_PROPERTY(QVariantList footerButtons READ footerButtons CONSTANT)
    Q_PROPERTY(QString supportText READ supportText CONSTANT)
    // "" unless there is a support text and the link reads as an address.
    Q_PROPERTY(QString supportURL READ supportURL CONSTANT)

    // Observable parts.
    Q_PROPERTY(QVariantMap values READ values NOTIFY valuesChanged)
    Q_PROPERTY(QVariantMap errors READ errors NOTIFY errorsChanged)
    // -1 without a time-out.
    Q_PROPERTY(int remainingSeconds READ remainingSeconds NOTIFY remainingSecondsChanged)
    // "" when no countdown is shown.
    Q_PROPERTY(QString countdownText READ countdownText NOTIFY countdownTextChanged)
    Q_PROPERTY(QString busyButtonID READ busyButtonID NOTIFY busyButtonIDChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyButtonIDChanged)
    Q_PROPERTY(bool finished READ finished NOTIFY finishedChanged)
    // True from the dialog's start until the keyboard has been quiet for
    // a moment (keyHold, KeyHold), and again when the dialog gets the
    // keyboard while its person may still be typing: keys that would answer
    // it (Space, Return, Escape) do nothing then, since they may have been
    // meant for another window.
    Q_PROPERTY(bool keysHeld READ keysHeld NOTIFY keysHeldChanged)

public:
    DialogViewModel(Dialog dialog, Branding branding, std::vector<std::string> languages,
                    QObject* parent = nullptr);
    // With another main loop (tests move time by hand).
    DialogViewModel(Dialog dialog, Branding branding, std::vector<std::string> languages,
                    std::shared_ptr<MainLoop> loop, QObject* parent = nullptr);
    ~DialogViewModel() override;

    DialogModel& core() { return *model_; }
    const DialogModel& core() const { return *model_; }

    QString dialogID() const;
    QString style() const;
    QString size() const;
    QString title() const;
    QString subtitle() const;
    QString message() const;
    QVariantList fields() const { return fields_; }
    QVariantList buttons() const { return buttons_; }
    QVariantList footerButtons() const;
    QString supportText() const;
    QString supportURL() const;
    QVariantMap values() const;
    QVariantMap errors() const;
    int remainingSeconds() const;
    QString countdownText() const { return countdownText_; }
    QString busyButtonID() const;
    bool busy() const;
    bool finished() const;
    bool keysHeld() const;

    // How long the keyboard must be quiet before keys answer: one second,
    // or the milliseconds in TALLOWICK_KEY_HOLD_MS (0: no hold at all), for
    // tests that drive a dialog by keys without a clock of their own.
    static std::chrono::milliseconds keyHold();
    // Another length for this dialog's hold (before start()), and what the
    // desktop says of its keyboard (KeyHold::DesktopIdle).
    void setKeyHold(std::chrono::milliseconds hold) { keyHoldLength_ = hold; }
    void setDesktopIdle(std::function<std::optional<std::chrono::milliseconds>()> idle) {
        desktopIdle_ = std::move(idle);
    }
    // A key reached one of the dialog's windows: while held, the quiet
    // moment starts again.
    void keyPressed();
    // One of the dialog's windows got the keyboard: held again unless the
    // desktop says the keyboard was quiet for the moment before
    // (KeyHold::keyboardTaken).
    void keyboardTaken();

    Q_INVOKABLE void start();
    Q_INVOKABLE QString binding(const QString& fieldID) const;
    Q_INVOKABLE void setValue(const QString& fieldID, const QString& value);
    Q_INVOKABLE bool validate();
    // Presses the first button with this identifier; deferMinutes is a
    // whole number or null. An unknown identifier does nothing. False when
    // the form refused the press (its messages are then in errors).
    Q_INVOKABLE bool press(const QString& buttonID, const QVariant& deferMinutes = QVariant());
    Q_INVOKABLE void dismiss();
    Q_INVOKABLE QString deferLabel(int minutes) const;

    // Image choices (MediaImageBridge), null when there is nothing to draw:
    // the dialog's icon or else the branding's default icon, and the logo.
    Q_INVOKABLE QVariant icon(bool dark) const;
    Q_INVOKABLE QVariant noticeIcon(bool dark) const { return icon(dark); }
    Q_INVOKABLE QVariant logo(bool dark) const;

    // The media items and what each shows (DialogViewParts::mediaItems),
    // and the image of one for the appearance.
    Q_INVOKABLE QVariantList mediaItems(bool snapshot) const;
    Q_INVOKABLE QVariant mediaImage(int index, bool dark) const;
    // Where a web page of the dialog may go: "allow", "cancel" or
    // "openExternally" (already handed to the desktop).
    Q_INVOKABLE QString decideWebNavigation(const QString& url, const QString& cause) const;

signals:
    void valuesChanged();
    void errorsChanged();
    void remainingSecondsChanged();
    void countdownTextChanged();
    void busyButtonIDChanged();
    void finishedChanged();
    void keysHeldChanged();

private:
    void refreshCountdown();

    std::shared_ptr<MainLoop> loop_;
    std::unique_ptr<DialogModel> model_;
    bool started_ = false;
    std::optional<std::chrono::milliseconds> keyHoldLength_;
    std::function<std::optional<std::chrono::milliseconds>()> desktopIdle_;
    std::unique_ptr<KeyHold> keyHold_;
    QVariantList fields_;
    QVariantList buttons_;
    QString countdownText_;
};

} // namespace tallowick
