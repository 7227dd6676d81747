/*
 * Follows whether the desktop wants accessibility by watching the launcher's service on the given
 * bus. The constructor subscribes to PropertiesChanged and to owner changes of the service name,
 * then asks for the current values; each relevant signal or new owner leads to another
 * asynchronous GetAll. Every reply, including an error or timeout, goes through apply, which emits
 * changed only when the value differs, and then answered is emitted. When the name loses its
 * owner, the state drops to off without asking.
 */
#include "TallowickUI/Toolkit/AccessibilityStatus.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace tallowick {
namespace {

constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";

// A property may arrive wrapped in a QDBusVariant, so it is unwrapped first; only a real boolean
// true counts, and a missing property or any other type reads as off.
bool isOn(const QVariantMap& properties, const char* name) {
    QVariant value = properties.value(QString::fromLatin1(name));
    if (value.userType() == qMetaTypeId<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    return value.typeId() == QMetaType::Bool && value.toBool();
}

} // namespace

AccessibilityStatusWatcher::AccessibilityStatusWatcher(const QDBusConnection& bus, QObject* parent,
                                                       std::chrono::milliseconds answerLimit)
    : QObject(parent), bus_(bus), answerLimit_(answerLimit) {
    // Without a connection nothing is subscribed or asked, so enabled stays false and answered is
    // never emitted.
    if (!bus_.isConnected())
        return;
    // Connected before asking, so that no change falls between the two.
    bus_.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(propertiesInterface),
                 QStringLiteral("PropertiesChanged"), this,
                 SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    auto* owner = new QDBusServiceWatcher(QString::fromLatin1(service), bus_,
                                          QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this, &AccessibilityStatusWatcher::ownerChanged);
    read();
}

void AccessibilityStatusWatcher::propertiesChanged(const QString& interfaceName, const QVariantMap&,
                                                   const QStringList&) {
    // A signal names only what changed; the two are asked for together.
    if (interfaceName == QLatin1String(interface))
        read();
}

void AccessibilityStatusWatcher::ownerChanged(const QString&, const QString&, const QString& newOwner) {
    if (newOwner.isEmpty()) {
        // The launcher, and with it the accessibility bus, has gone.
        apply(false);
        emit answered();
        return;
    }
    read();
}

void AccessibilityStatusWatcher::read() {
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(propertiesInterface),
                                                       QStringLiteral("GetAll"));
    call << QString::fromLatin1(interface);
    // The watcher is parented to this object and deletes itself once finished, so pending calls do
    // not outlive the watcher.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, static_cast<int>(answerLimit_.count())), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        // No launcher, or one that does not answer: off.
        bool on = false;
        // An error reply, a timeout or a reply without arguments leaves `on` false.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const auto properties = qdbus_cast<QVariantMap>(reply.arguments().constFirst());
            on = isOn(properties, "IsEnabled") || isOn(properties, "ScreenReaderEnabled");
        }
        apply(on);
        emit answered();
    });
}

void AccessibilityStatusWatcher::apply(bool enabled) {
    // A repeated value emits nothing, so an off answer right after construction sends no changed
    // signal.
    if (enabled == enabled_)
        return;
    enabled_ = enabled;
    emit changed(enabled_);
}

} // namespace tallowick
