#pragma once

// Light or dark, and whether motion is reduced: what the desktop asks of the
// dialog views. Qt 6.4 has no API for either, so they come from the desktop
// portal's settings (the freedesktop colour scheme and GNOME's animation
// switch), unless the environment variable TALLOWICK_APPEARANCE decides.

#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <optional>
#include <string_view>

class QDBusConnection;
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

// The desktop portal's appearance on one bus. The portal is asked once,
// without waiting, and then followed through its SettingChanged signal, so
// an open dialog switches between light and dark with the desktop. Until it
// answers, and for a setting it does not answer (within its limit), the
// appearance is light with motion; nothing here ever waits for the portal.
class AppearanceWatcher : public QObject {
    Q_OBJECT
public:
    // `portalLimit`: how long each of the portal's answers may take.
    explicit AppearanceWatcher(const QDBusConnection& bus, QObject* parent = nullptr,
                               std::chrono::milliseconds portalLimit = std::chrono::milliseconds(500));

    // The watcher of the process's session bus, made (and the portal asked)
    // at the first call, kept with the application object. Dialogs take its
    // appearance, so only a process's first dialog can come before the
    // portal's answer. Main thread.
    static AppearanceWatcher& forSessionBus();

    Appearance current() const { return current_; }

    // Whether the portal has answered both settings, refused them or run out
    // of time.
    bool answered() const { return awaited_ == 0; }

signals:
    void changed(tallowick::Appearance appearance);
    // The portal's answers are in (answered() is true).
    void portalAnswered();

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void read(const QDBusConnection& bus, const char* group, const char* key, std::chrono::milliseconds limit);
    void apply(const QString& group, const QString& key, const QVariant& value);

    Appearance current_;
    int awaited_ = 0;
    // The settings the portal announced a change of: newer than its answer
    // to an earlier question.
    QSet<QString> announced_;
};

} // namespace tallowick
