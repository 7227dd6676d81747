#include "TallowickUI/Toolkit/Appearance.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QVariant>

#include <algorithm>
#include <cstdlib>
#include <iterator>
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
// The portal's answer for a setting it does not have.
constexpr const char* notFound = "org.freedesktop.portal.Error.NotFound";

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
    : QObject(parent), bus_(bus), portalLimit_(portalLimit) {
    settings_[0].group = appearanceGroup;
    settings_[0].key = colorSchemeKey;
    settings_[1].group = gnomeInterfaceGroup;
    settings_[1].key = animationsKey;
    if (!bus_.isConnected())
        return;
    // The slot's parameter types are looked up by name when a signal comes
    // in; a type nobody registered yet makes QtDBus drop the signal silently.
    qRegisterMetaType<QDBusVariant>("QDBusVariant");
    // Connected before asking, so that no change falls between the two.
    // Named by the portal's service, QtDBus passes on only signals sent by
    // the connection that owns that name now.
    bus_.connect(portalService, portalPath, portalInterface, "SettingChanged", this,
                 SLOT(settingChanged(QString, QString, QDBusVariant)));
    owners_ = new QDBusServiceWatcher(portalService, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owners_, &QDBusServiceWatcher::serviceOwnerChanged, this, &AppearanceWatcher::portalOwnerChanged);
    for (Setting& setting : settings_)
        read(setting);
}

AppearanceWatcher& AppearanceWatcher::forSessionBus() {
    static QPointer<AppearanceWatcher> shared;
    if (!shared)
        shared = new AppearanceWatcher(QDBusConnection::sessionBus(), QCoreApplication::instance());
    else
        shared->readAgainWhatFailed();
    return *shared;
}

bool AppearanceWatcher::answered() const {
    return std::all_of(std::begin(settings_), std::end(settings_),
                       [](const Setting& setting) { return setting.finished == setting.asked; });
}

void AppearanceWatcher::readAgainWhatFailed() {
    if (!bus_.isConnected())
        return;
    for (Setting& setting : settings_) {
        if (setting.failed && setting.finished == setting.asked)
            read(setting);
    }
}

void AppearanceWatcher::portalOwnerChanged(const QString&, const QString&, const QString& newOwner) {
    // A portal that has just come (started late, or again) has not been
    // asked yet; one that has gone leaves the appearance as it was.
    if (newOwner.isEmpty())
        return;
    for (Setting& setting : settings_)
        read(setting);
}

void AppearanceWatcher::read(Setting& setting) {
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, "Read");
    call << QString::fromLatin1(setting.group) << QString::fromLatin1(setting.key);
    const std::uint64_t reading = ++setting.asked;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, static_cast<int>(portalLimit_.count())), this);
    Setting* asked = &setting;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, asked, reading](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        answer(*asked, reading, call->reply());
    });
}

void AppearanceWatcher::answer(Setting& setting, std::uint64_t reading, const QDBusMessage& reply) {
    const bool wasAnswered = answered();
    if (reading > setting.finished) {
        setting.finished = reading;
        // A setting the portal does not have is an answer too; no portal,
        // or none in time, is not.
        setting.failed = reply.type() != QDBusMessage::ReplyMessage && reply.errorName() != QLatin1String(notFound);
    }
    // Taken unless a later reading's answer was, or the portal announced a
    // value since this reading was asked.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() && reading > setting.taken &&
        reading > setting.outdated) {
        setting.taken = reading;
        apply(QString::fromLatin1(setting.group), QString::fromLatin1(setting.key),
              unwrap(reply.arguments().constFirst()));
    }
    if (!wasAnswered && answered())
        emit portalAnswered();
}

void AppearanceWatcher::settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    for (Setting& setting : settings_) {
        if (group == QLatin1String(setting.group) && key == QLatin1String(setting.key))
            setting.outdated = setting.asked;
    }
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
