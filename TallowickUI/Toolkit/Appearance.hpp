#pragma once

// Light or dark, and whether motion is reduced: what the desktop asks of the
// dialog views. Qt 6.4 has no API for either, so they come from the desktop
// portal's settings (the freedesktop colour scheme and GNOME's animation
// switch), unless the environment variable TALLOWICK_APPEARANCE decides.

#include <QObject>
#include <QString>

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

    // The override when TALLOWICK_APPEARANCE is set, else the desktop
    // portal on the session bus, else light with motion.
    static Appearance system();

    // What the portal on this connection says; fields it does not answer
    // (within a short time) keep the defaults.
    static Appearance fromPortal(const QDBusConnection& bus);

    static constexpr const char* overrideVariable = "TALLOWICK_APPEARANCE";
};

// Follows the portal's SettingChanged signal, so an open dialog switches
// between light and dark with the desktop. Does nothing under an override.
class AppearanceWatcher : public QObject {
    Q_OBJECT
public:
    explicit AppearanceWatcher(QObject* parent = nullptr);
    AppearanceWatcher(const QDBusConnection& bus, QObject* parent);

    Appearance current() const { return current_; }

signals:
    void changed(tallowick::Appearance appearance);

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void connectTo(const QDBusConnection& bus);

    Appearance current_;
};

} // namespace tallowick
