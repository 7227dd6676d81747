#pragma once

// Light or dark, and whether motion is reduced: what the desktop asks of the
// dialog views. Qt 6.4 has no API for either, so they come from the desktop
// portal's settings (the freedesktop colour scheme and GNOME's animation
// switch), unless the environment variable TALLOWICK_APPEARANCE decides.

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

class QDBusMessage;
class QDBusServiceWatcher;
class QDBusVariant;

namespace tallowick {

struct Appearance {
    bool dark = false;
    bool reduceMotion = false;

    bool operator==(const Appearance&) const = default;

    // Reads TALLOWICK_APPEARANCE: words separated by commas or blanks, among
    // "light", "dark" and "reduce-motion" (case ignored, others skipped).
    // None when the text holds no word at all.
    static std::optional<Appearance> fromOverride(std::string_view text);

    // What TALLOWICK_APPEARANCE decides, when it is set and holds a word.
    static std::optional<Appearance> overridden();

    static constexpr const char* overrideVariable = "TALLOWICK_APPEARANCE";
};

// The desktop portal's appearance on one bus. The portal is asked without
// waiting, and asked again whenever its name gets an owner (a portal started
// after the process, or started again); it is then followed through its own
// SettingChanged signals, so an open dialog switches between light and dark
// with the desktop. Signals from any other connection are not the portal's
// and count for nothing. Until the portal answers, and for a setting it does
// not have, the appearance is light with motion; nothing here ever waits for
// the portal.
//
// Each reading of a setting has a number of its own: an answer is taken only
// when no later reading of that setting has been taken and the portal has
// announced no value of it since the reading was asked, so a late answer
// never undoes a newer one. A portal that cannot be reached, or does not
// answer within its (long) limit, leaves the setting to be read again by the
// next dialog (readAgainWhatFailed()).
class AppearanceWatcher : public QObject {
    Q_OBJECT
public:
    // How long a question may take: long enough for a portal that the bus
    // starts on demand at login, which takes seconds.
    static constexpr std::chrono::milliseconds defaultPortalLimit = std::chrono::seconds(60);

    // `portalLimit`: how long each of the portal's answers may take.
    explicit AppearanceWatcher(const QDBusConnection& bus, QObject* parent = nullptr,
                               std::chrono::milliseconds portalLimit = defaultPortalLimit);

    // The watcher of the process's session bus, made (and the portal asked)
    // at the first call, kept with the application object. Every later call
    // is a dialog starting: it asks again for what the last reading could
    // not get. Main thread.
    static AppearanceWatcher& forSessionBus();

    Appearance current() const { return current_; }

    // Whether every question asked so far has been answered, refused or has
    // run out of time.
    bool answered() const;

    // Asks the portal again, without waiting, for each setting whose latest
    // reading failed (no portal on the bus, or no answer in time); a setting
    // that was read, or whose reading is still out, is not asked again.
    void readAgainWhatFailed();

signals:
    void changed(tallowick::Appearance appearance);
    // The portal's answers are in (answered() is true).
    void portalAnswered();

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);
    void portalOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    // What is known of the reading of one setting.
    struct Setting {
        const char* group = nullptr;
        const char* key = nullptr;
        std::uint64_t asked = 0;      // the number of the latest reading
        std::uint64_t taken = 0;      // the latest reading whose answer was taken
        std::uint64_t outdated = 0;   // readings up to this one are older than an announced value
        std::uint64_t finished = 0;   // the latest reading that has come back
        bool failed = false;          // the latest reading that came back failed
    };

    void read(Setting& setting);
    void answer(Setting& setting, std::uint64_t reading, const QDBusMessage& reply);
    void apply(const QString& group, const QString& key, const QVariant& value);

    QDBusConnection bus_;
    std::chrono::milliseconds portalLimit_;
    QDBusServiceWatcher* owners_ = nullptr;
    // The colour scheme, then the animation switch.
    Setting settings_[2];
    Appearance current_;
};

} // namespace tallowick
