#include "TallowickUI/Toolkit/Appearance.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QPointer>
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

QVariant unwrap(QVariant value) {
    // Read answers a variant holding the value, older portals one more level.
    for (int i = 0; i < 4 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>(); ++i)
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value;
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

std::optional<Appearance> Appearance::overridden() {
    const char* value = std::getenv(overrideVariable);
    return value ? fromOverride(value) : std::nullopt;
}

AppearanceWatcher::AppearanceWatcher(const QDBusConnection& bus, QObject* parent,
                                     std::chrono::milliseconds portalLimit)
    : QObject(parent) {
    if (!bus.isConnected())
        return;
    // The slot's parameter types are looked up by name when a signal comes
    // in; a type nobody registered yet makes QtDBus drop the signal silently.
    qRegisterMetaType<QDBusVariant>("QDBusVariant");
    // Connected before asking, so that no change falls between the two.
    QDBusConnection(bus).connect(QString(), portalPath, portalInterface, "SettingChanged", this,
                                 SLOT(settingChanged(QString, QString, QDBusVariant)));
    read(bus, appearanceGroup, colorSchemeKey, portalLimit);
    read(bus, gnomeInterfaceGroup, animationsKey, portalLimit);
}

AppearanceWatcher& AppearanceWatcher::forSessionBus() {
    static QPointer<AppearanceWatcher> shared;
    if (!shared)
        shared = new AppearanceWatcher(QDBusConnection::sessionBus(), QCoreApplication::instance());
    return *shared;
}

void AppearanceWatcher::read(const QDBusConnection& bus, const char* group, const char* key,
                             std::chrono::milliseconds limit) {
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, "Read");
    call << QString::fromLatin1(group) << QString::fromLatin1(key);
    ++awaited_;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, static_cast<int>(limit.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, group = QString::fromLatin1(group), key = QString::fromLatin1(key)](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                const QDBusMessage reply = call->reply();
                // A change announced since the question was asked is newer.
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                    !announced_.contains(group + QLatin1Char('/') + key))
                    apply(group, key, unwrap(reply.arguments().constFirst()));
                if (--awaited_ == 0)
                    emit portalAnswered();
            });
}

void AppearanceWatcher::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    announced_.insert(group + QLatin1Char('/') + key);
    apply(group, key, unwrap(value.variant()));
}

void AppearanceWatcher::apply(const QString& group, const QString& key, const QVariant& value) {
    Appearance next = current_;
    if (group == QLatin1String(appearanceGroup) && key == QLatin1String(colorSchemeKey))
        next.dark = darkFromColorScheme(value);
    else if (group == QLatin1String(gnomeInterfaceGroup) && key == QLatin1String(animationsKey) &&
             value.typeId() == QMetaType::Bool)
        next.reduceMotion = !value.toBool();
    else
        return;
    if (next == current_)
        return;
    current_ = next;
    emit changed(current_);
}

} // namespace tallowick
