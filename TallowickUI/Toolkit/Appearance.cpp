#include "TallowickUI/Toolkit/Appearance.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <cstdlib>
#include <string>

namespace tallowick {
namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* portalInterface = "org.freedesktop.portal.Settings";
constexpr const char* appearanceGroup = "org.freedesktop.appearance";
constexpr const char* colorSchemeKey = "color-scheme";
constexpr const char* gnomeInterfaceGroup = "org.gnome.desktop.interface";
constexpr const char* animationsKey = "enable-animations";

// A dialog waits for these answers before it is drawn; a portal that does
// not answer quickly must not delay it.
constexpr int portalTimeoutMs = 500;

QVariant unwrap(QVariant value) {
    // Read answers a variant holding the value, older portals one more level.
    for (int i = 0; i < 4 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>(); ++i)
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
}

std::optional<QVariant> readSetting(const QDBusConnection& bus, const char* group, const char* key) {
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, "Read");
    call << QString::fromLatin1(group) << QString::fromLatin1(key);
    const QDBusMessage reply = bus.call(call, QDBus::Block, portalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    return unwrap(reply.arguments().constFirst());
}

bool darkFromColorScheme(const QVariant& value) {
    // 0 no preference, 1 prefer dark, 2 prefer light.
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok && scheme == 1;
}

std::string lower(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace

std::optional<Appearance> Appearance::fromOverride(std::string_view text) {
    Appearance appearance;
    bool any = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = text.find_first_not_of(", \t", i);
        if (start == std::string_view::npos)
            break;
        std::size_t end = text.find_first_of(", \t", start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string word = lower(text.substr(start, end - start));
        any = true;
        if (word == "dark")
            appearance.dark = true;
        else if (word == "light")
            appearance.dark = false;
        else if (word == "reduce-motion")
            appearance.reduceMotion = true;
        i = end;
    }
    if (!any)
        return std::nullopt;
    return appearance;
}

Appearance Appearance::system() {
    if (const char* value = std::getenv(overrideVariable)) {
        if (auto appearance = fromOverride(value))
            return *appearance;
    }
    return fromPortal(QDBusConnection::sessionBus());
}

Appearance Appearance::fromPortal(const QDBusConnection& bus) {
    Appearance appearance;
    if (auto scheme = readSetting(bus, appearanceGroup, colorSchemeKey))
        appearance.dark = darkFromColorScheme(*scheme);
    if (auto animations = readSetting(bus, gnomeInterfaceGroup, animationsKey)) {
        if (animations->typeId() == QMetaType::Bool)
            appearance.reduceMotion = !animations->toBool();
    }
    return appearance;
}

AppearanceWatcher::AppearanceWatcher(QObject* parent) : QObject(parent) {
    current_ = Appearance::system();
    if (const char* value = std::getenv(Appearance::overrideVariable); value && Appearance::fromOverride(value))
        return;
    connectTo(QDBusConnection::sessionBus());
}

AppearanceWatcher::AppearanceWatcher(const QDBusConnection& bus, QObject* parent) : QObject(parent) {
    current_ = Appearance::fromPortal(bus);
    connectTo(bus);
}

void AppearanceWatcher::connectTo(const QDBusConnection& bus) {
    if (!bus.isConnected())
        return;
    // The slot's parameter types are looked up by name when a signal comes
    // in; a type nobody registered yet makes QtDBus drop the signal silently.
    qRegisterMetaType<QDBusVariant>("QDBusVariant");
    QDBusConnection(bus).connect(QString(), portalPath, portalInterface, "SettingChanged", this,
                                 SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void AppearanceWatcher::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    Appearance next = current_;
    const QVariant v = unwrap(value.variant());
    if (group == QLatin1String(appearanceGroup) && key == QLatin1String(colorSchemeKey))
        next.dark = darkFromColorScheme(v);
    else if (group == QLatin1String(gnomeInterfaceGroup) && key == QLatin1String(animationsKey) &&
             v.typeId() == QMetaType::Bool)
        next.reduceMotion = !v.toBool();
    else
        return;
    if (next == current_)
        return;
    current_ = next;
    emit changed(current_);
}

} // namespace tallowick
