#include "TallowickUI/Toolkit/DesktopAccessibility.hpp"

#include "TallowickUI/Toolkit/AccessibilityStatus.hpp"
#include "TallowickUI/Toolkit/AccessibleViews.hpp"

#include <QAccessible>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <QTimer>
#include <QtGui/private/dbusconnection_p.h>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qspiaccessiblebridge_p.h>
#include <qpa/qplatformintegration.h>

#include <cstdint>

namespace tallowick {
namespace {

// The bridge's object that asks org.a11y.Status and connects to the
// accessibility bus is a private member; naming a member in an explicit
// instantiation is exempt from access checks, which lets a friend function
// hand out its pointer.
struct BridgeConnection {
    using Type = DBusConnection* QSpiAccessibleBridge::*;
    friend Type memberOf(BridgeConnection);
};
template <class Tag, typename Tag::Type member>
struct PrivateMember {
    friend typename Tag::Type memberOf(Tag) { return member; }
};
template struct PrivateMember<BridgeConnection, &QSpiAccessibleBridge::dbusConnection>;

QSpiAccessibleBridge* spiBridge() {
    QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration();
    return platform ? dynamic_cast<QSpiAccessibleBridge*>(platform->accessibility()) : nullptr;
}

// AT-SPI's state numbers (AtspiStateType), bits of a 64-bit set.
enum class SpiState : int {
    active = 1,
    busy = 3,
    checked = 4,
    collapsed = 5,
    editable = 7,
    enabled = 8,
    expandable = 9,
    expanded = 10,
    focusable = 11,
    focused = 12,
    modal = 16,
    multiLine = 17,
    multiSelectable = 18,
    pressed = 20,
    resizable = 21,
    selectable = 22,
    selected = 23,
    sensitive = 24,
    showing = 25,
    transient = 28,
    visible = 30,
    managesDescendants = 31,
    indeterminate = 32,
    required = 33,
    animated = 35,
    supportsAutocompletion = 37,
    selectableText = 38,
    isDefault = 39,
    hasPopup = 42,
};

void set(std::uint64_t& states, SpiState state) {
    states |= std::uint64_t(1) << static_cast<int>(state);
}

// The states Qt's bridge reports for an element (as its GetState answers),
// with the two it leaves out: required, and has-popup (a button that opens
// a menu).
std::uint64_t requiredStates(QAccessibleInterface& element) {
    const QAccessible::State state = element.state();
    std::uint64_t states = 0;
    const std::pair<bool, SpiState> table[] = {
        {bool(state.active), SpiState::active},
        {state.editable && !state.readOnly, SpiState::editable},
        {!state.disabled, SpiState::enabled},
        {!state.disabled, SpiState::sensitive},
        {bool(state.selected), SpiState::selected},
        {bool(state.focusable), SpiState::focusable},
        {bool(state.focused), SpiState::focused},
        {bool(state.pressed), SpiState::pressed},
        {bool(state.checked), SpiState::checked},
        {bool(state.checkStateMixed), SpiState::indeterminate},
        {bool(state.defaultButton), SpiState::isDefault},
        {bool(state.expandable), SpiState::expandable},
        {bool(state.expanded), SpiState::expanded},
        {bool(state.collapsed), SpiState::collapsed},
        {bool(state.busy), SpiState::busy},
        {state.marqueed || state.animated, SpiState::animated},
        {!state.invisible && !state.offscreen, SpiState::showing},
        {!state.invisible && !state.offscreen, SpiState::visible},
        {bool(state.sizeable), SpiState::resizable},
        {state.selectable || state.extSelectable, SpiState::selectable},
        {bool(state.multiSelectable), SpiState::multiSelectable},
        {bool(state.hasPopup), SpiState::hasPopup},
        {bool(state.modal), SpiState::modal},
        {bool(state.multiLine), SpiState::multiLine},
        {bool(state.selectableText), SpiState::selectableText},
        {bool(state.supportsAutoCompletion), SpiState::supportsAutocompletion},
        {AccessibleViews::isRequired(element.object()), SpiState::required},
    };
    for (const auto& [on, spi] : table) {
        if (on)
            set(states, spi);
    }
    if (element.tableInterface())
        set(states, SpiState::managesDescendants);
    if (element.role() == QAccessible::TreeItem || element.role() == QAccessible::ListItem)
        set(states, SpiState::transient);
    return states;
}

constexpr const char* elementsPath = "/org/a11y/atspi/accessible";

// Stands in front of the bridge's handler of every element on the
// accessibility bus: it answers the state of a required field itself and
// passes everything else on.
class RequiredStateHandler final : public QDBusVirtualObject {
public:
    RequiredStateHandler(QDBusVirtualObject* bridgeHandler, QObject* parent)
        : QDBusVirtualObject(parent), bridgeHandler_(bridgeHandler) {}

    QString introspect(const QString& path) const override {
        return bridgeHandler_ ? bridgeHandler_->introspect(path) : QString();
    }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() == QDBusMessage::MethodCallMessage && message.member() == QLatin1String("GetState") &&
            message.interface() == QLatin1String("org.a11y.atspi.Accessible")) {
            if (QAccessibleInterface* element = elementAt(message.path());
                element && element->isValid() &&
                (AccessibleViews::isRequired(element->object()) || element->state().hasPopup)) {
                const std::uint64_t states = requiredStates(*element);
                const QList<uint> words{static_cast<uint>(states & 0xffffffffu), static_cast<uint>(states >> 32)};
                connection.send(message.createReply(QVariant::fromValue(words)));
                return true;
            }
        }
        return bridgeHandler_ ? bridgeHandler_->handleMessage(message, connection) : false;
    }

private:
    // The bridge's paths: the prefix, then the element's id (or "root").
    static QAccessibleInterface* elementAt(const QString& path) {
        const QString prefix = QLatin1String(elementsPath) + QLatin1Char('/');
        if (!path.startsWith(prefix))
            return nullptr;
        bool ok = false;
        const uint id = path.mid(prefix.size()).toUInt(&ok);
        return ok ? QAccessible::accessibleInterface(id) : nullptr;
    }

    QPointer<QDBusVirtualObject> bridgeHandler_;
};

// Puts the handler in front of the bridge's, once the bridge is on the
// accessibility bus; nothing when it is not, or already is.
void completeStates(QSpiAccessibleBridge& bridge) {
    QDBusConnection bus = bridge.dBusConnection();
    if (!bus.isConnected())
        return;
    const QString path = QLatin1String(elementsPath);
    QObject* registered = bus.objectRegisteredAt(path);
    if (!registered || dynamic_cast<RequiredStateHandler*>(registered))
        return;
    auto* bridgeHandler = qobject_cast<QDBusVirtualObject*>(registered);
    if (!bridgeHandler)
        return;
    qDBusRegisterMetaType<QList<uint>>();
    auto* handler = new RequiredStateHandler(bridgeHandler, bridgeHandler);
    bus.unregisterObject(path);
    if (!bus.registerVirtualObject(path, handler, QDBusConnection::SubPath)) {
        bus.registerVirtualObject(path, bridgeHandler, QDBusConnection::SubPath);
        delete handler;
    }
}

// A change of an element's name or description, said on the accessibility
// bus with the new text. Qt 6.4's bridge sends the element itself where the
// text belongs, which a screen reader cannot say: Orca then says nothing
// when the field that has the keyboard is refused and takes the message as
// its description. False when the bridge is not on the bus.
bool sayPropertyChange(QSpiAccessibleBridge& bridge, QAccessibleEvent& event) {
    QDBusConnection bus = bridge.dBusConnection();
    QAccessibleInterface* element = event.accessibleInterface();
    if (!bus.isConnected() || !element || !element->isValid())
        return false;
    const bool name = event.type() == QAccessible::NameChanged;
    const QString path = element->role() == QAccessible::Application
                             ? QLatin1String(elementsPath) + QStringLiteral("/root")
                             : QLatin1String(elementsPath) + QLatin1Char('/') +
                                   QString::number(QAccessible::uniqueId(element));
    QDBusMessage signal =
        QDBusMessage::createSignal(path, QStringLiteral("org.a11y.atspi.Event.Object"), QStringLiteral("PropertyChange"));
    signal << (name ? QStringLiteral("accessible-name") : QStringLiteral("accessible-description")) << 0 << 0
           << QVariant::fromValue(QDBusVariant(element->text(name ? QAccessible::Name : QAccessible::Description)))
           << QVariantMap();
    return bus.send(signal);
}

// Every update of the views goes to the bridge, but a change of a name or a
// description, which is said here.
void routeUpdate(QAccessibleEvent* event) {
    QSpiAccessibleBridge* bridge = spiBridge();
    if (!bridge)
        return;
    if ((event->type() == QAccessible::NameChanged || event->type() == QAccessible::DescriptionChanged) &&
        sayPropertyChange(*bridge, *event))
        return;
    bridge->notifyAccessibilityUpdate(event);
}

// What a screen reader would have heard had the bridge been on the
// accessibility bus when the windows appeared: the bridge joins it a moment
// after the program starts (it asks the desktop first), and a window shown
// and activated meanwhile is announced by nothing, so the screen reader
// stays silent until a key moves the focus. A notice that shows itself is
// shown again (with `notices`); the active window is activated again, then
// its focused control takes the focus again.
void announceShownWindows(QSpiAccessibleBridge& bridge, bool notices) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (!notices || !window->isVisible())
            continue;
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(window);
        if (element && element->role() == QAccessible::Notification) {
            QAccessibleEvent shown(window, QAccessible::ObjectShow);
            QAccessible::updateAccessibility(&shown);
        }
    }
    QWindow* active = QGuiApplication::focusWindow();
    // The bridge's object that sends its events (a child of the bridge).
    QObject* adaptor = nullptr;
    for (QObject* child : bridge.children()) {
        if (child->inherits("AtSpiAdaptor"))
            adaptor = child;
    }
    if (!active || !adaptor)
        return;
    QMetaObject::invokeMethod(adaptor, "windowActivated", Qt::DirectConnection, Q_ARG(QObject*, active),
                              Q_ARG(bool, true));
    if (QObject* focused = active->focusObject(); focused && focused != active) {
        QAccessibleEvent focus(focused, QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
}

} // namespace

// Keeps the bridge on the accessibility bus exactly while the desktop says
// accessibility is on, and says what is on screen as it joins.
//
// Qt 6.4's bridge cannot follow the desktop by itself: it asks once, at
// start, and where the accessibility bus is published on the X root window
// (every desktop whose session starts the bus at login) it connects at once
// and counts itself as on, but never becomes active (the news is sent
// before the bridge listens), and asked again it finds nothing changed. So
// the bridge is switched here, through its own slot, once it is connected;
// a bridge not yet connected is made to ask for the bus first, and is
// switched as it connects.
class BridgeFollower : public QObject {
    Q_OBJECT
public:
    BridgeFollower(QSpiAccessibleBridge* bridge, QObject* connection, QObject* parent)
        : QObject(parent), bridge_(bridge), connection_(connection) {}

    // The desktop switched accessibility on or off.
    void statusChanged(bool on) {
        wanted_ = on || qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON");
        if (!connection_)
            return;
        if (!wanted_) {
            joined_ = false;
            bridge_->enabledChanged(false);
            return;
        }
        if (bridge_->dBusConnection().isConnected())
            join();
        else
            QMetaObject::invokeMethod(connection_, "serviceRegistered", Qt::DirectConnection);
    }

    // Says what is on screen again, while the bridge is on the bus.
    void announceActiveWindow() {
        if (connection_ && QAccessible::isActive() && bridge_->dBusConnection().isConnected())
            announceShownWindows(*bridge_, false);
    }

public slots:
    // The bridge's connection joined or left the bus.
    void connectionEnabledChanged(bool enabled) {
        if (enabled && wanted_)
            join();
    }

    // A program on the bus (a screen reader starting) listens for windows
    // becoming active: what is on screen is said to it, which may have
    // looked for the active window before this program had joined.
    void listenerRegistered(const QString&, const QString& event) {
        if (event.startsWith(QLatin1String("window:activate")))
            QTimer::singleShot(0, this, [this] { announceActiveWindow(); });
    }

private:
    void join() {
        bridge_->enabledChanged(true);
        completeStates(*bridge_);
        if (!listening_) {
            listening_ = bridge_->dBusConnection().connect(
                QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/registry"),
                QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("EventListenerRegistered"), this,
                SLOT(listenerRegistered(QString, QString)));
        }
        // Once per joining: a screen reader hears the same window once.
        if (!joined_)
            announceShownWindows(*bridge_, true);
        joined_ = true;
    }

    QSpiAccessibleBridge* bridge_;
    QPointer<QObject> connection_;
    bool wanted_ = false;
    bool joined_ = false;
    bool listening_ = false;
};

void DesktopAccessibility::follow() {
    static bool done = false;
    if (done || !QCoreApplication::instance())
        return;
    done = true;
    QSpiAccessibleBridge* bridge = spiBridge();
    if (!bridge)
        return;
    QObject* connection = bridge->*memberOf(BridgeConnection{});
    if (!connection)
        return;
    QAccessible::installUpdateHandler(routeUpdate);
    auto* follower = new BridgeFollower(bridge, connection, QCoreApplication::instance());
    // Qt's bridge sends nothing when a window of ours becomes active (on
    // X11 without a window manager, and in a program whose bridge has just
    // joined the bus): it is said here, once the window's focus has
    // settled. A screen reader ignores an activation of the window it
    // already has.
    QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, follower, [follower](QWindow* window) {
        if (window)
            QTimer::singleShot(0, follower, [follower] { follower->announceActiveWindow(); });
    });
    // Connected after the bridge itself, so the bridge has registered its
    // handler when this runs.
    QObject::connect(connection, SIGNAL(enabledChanged(bool)), follower, SLOT(connectionEnabledChanged(bool)));
    auto* status = new AccessibilityStatusWatcher(QDBusConnection::sessionBus(), follower);
    QObject::connect(status, &AccessibilityStatusWatcher::changed, follower,
                     [follower](bool on) { follower->statusChanged(on); });
}

void DesktopAccessibility::flush() {
    QSpiAccessibleBridge* bridge = spiBridge();
    if (!bridge)
        return;
    QDBusConnection bus = bridge->dBusConnection();
    if (!bus.isConnected())
        return;
    // A connection's messages leave in order: once the bus has answered
    // this one, those sent before it are out.
    bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                            QStringLiteral("/org/freedesktop/DBus"),
                                            QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
             QDBus::Block, 5000);
}

} // namespace tallowick

#include "DesktopAccessibility.moc"
