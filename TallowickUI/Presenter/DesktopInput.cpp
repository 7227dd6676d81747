#include "TallowickUI/Presenter/DesktopInput.hpp"
#include "TallowickUI/Presenter/WaylandIdle.hpp"
#include "TallowickUI/Presenter/XcbSupport.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/sync.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace tallowick {
namespace {

using xcb::atom;
using xcb::qtConnection;
using xcb::ReplyPtr;
using xcb::rootWindow;

// The server's counters this needs, found once per connection.
struct Counters {
    xcb_connection_t* connection = nullptr;
    xcb_sync_counter_t idle = XCB_NONE;
    xcb_sync_counter_t serverTime = XCB_NONE;
};

// The system counters by name. The list is read from its wire layout
// (counter, resolution, name length, name, padding to four bytes): libxcb's
// iterator over it takes each entry two bytes too long.
Counters countersOf(xcb_connection_t* connection) {
    Counters found{connection};
    const xcb_query_extension_reply_t* sync = xcb_get_extension_data(connection, &xcb_sync_id);
    if (!sync || !sync->present)
        return found;
    const ReplyPtr<xcb_sync_initialize_reply_t> initialized(
        xcb_sync_initialize_reply(connection, xcb_sync_initialize(connection, 3, 1), nullptr));
    if (!initialized)
        return found;
    const ReplyPtr<xcb_sync_list_system_counters_reply_t> list(
        xcb_sync_list_system_counters_reply(connection, xcb_sync_list_system_counters(connection), nullptr));
    if (!list)
        return found;
    const auto* at = reinterpret_cast<const std::uint8_t*>(list.get() + 1);
    const std::uint8_t* end = at + 4 * std::size_t(list->length);
    for (std::uint32_t i = 0; i < list->counters_len && at + 14 <= end; ++i) {
        std::uint32_t counter = 0;
        std::uint16_t nameLength = 0;
        std::memcpy(&counter, at, 4);
        std::memcpy(&nameLength, at + 12, 2);
        if (at + 14 + nameLength > end)
            break;
        const std::string_view name(reinterpret_cast<const char*>(at + 14), nameLength);
        if (name == "IDLETIME")
            found.idle = counter;
        else if (name == "SERVERTIME")
            found.serverTime = counter;
        at += (14 + nameLength + 3) / 4 * 4;
    }
    return found;
}

const Counters& counters(xcb_connection_t* connection) {
    static Counters known;
    if (known.connection != connection)
        known = countersOf(connection);
    return known;
}

std::optional<std::int64_t> valueOf(xcb_connection_t* connection, xcb_sync_counter_t counter) {
    if (counter == XCB_NONE)
        return std::nullopt;
    const ReplyPtr<xcb_sync_query_counter_reply_t> reply(
        xcb_sync_query_counter_reply(connection, xcb_sync_query_counter(connection, counter), nullptr));
    if (!reply)
        return std::nullopt;
    return (std::int64_t(reply->counter_value.hi) << 32) | reply->counter_value.lo;
}

// Whether a window manager that takes activation requests runs: one that
// names _NET_ACTIVE_WINDOW among what it supports.
bool managerActivates(xcb_connection_t* connection) {
    const xcb_atom_t supported = atom(connection, "_NET_SUPPORTED");
    const xcb_atom_t active = atom(connection, "_NET_ACTIVE_WINDOW");
    if (supported == XCB_ATOM_NONE || active == XCB_ATOM_NONE)
        return false;
    const ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, rootWindow(connection), supported, XCB_ATOM_ATOM, 0, 4096),
        nullptr));
    if (!reply || reply->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i) {
        if (atoms[i] == active)
            return true;
    }
    return false;
}

} // namespace

bool DesktopInput::waylandSession() {
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE") == QLatin1String("wayland");
}

std::optional<std::chrono::milliseconds> DesktopInput::compositorIdleTime(const QDBusConnection& bus) {
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
    // The monitor is the compositor's: started with the session, never on
    // demand.
    call.setAutoStartService(false);
    // The compositor draws the desktop: while it does not answer, nothing
    // of the dialog is on screen either.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1)
        return std::nullopt;
    const QVariant idle = reply.arguments().front();
    if (idle.metaType().id() != QMetaType::ULongLong)
        return std::nullopt;
    const qulonglong milliseconds = idle.toULongLong();
    return std::chrono::milliseconds(std::min<qulonglong>(milliseconds, qulonglong(INT64_MAX)));
}

std::optional<std::chrono::milliseconds> DesktopInput::idleTime() {
    // A platform without a desktop has no other window for keys to reach.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return std::chrono::milliseconds::max();
    // On a Wayland session the X server (Xwayland) sees only the input of
    // X11 programs: the person may be typing into any other.
    // KWin tells through the Wayland protocol, mutter on D-Bus.
    if (waylandSession()) {
        if (WaylandIdle* watch = WaylandIdle::session())
            return watch->idleTime();
        return compositorIdleTime(QDBusConnection::sessionBus());
    }
    xcb_connection_t* connection = qtConnection();
    if (!connection)
        return std::nullopt;
    const std::optional<std::int64_t> idle = valueOf(connection, counters(connection).idle);
    if (!idle || *idle < 0)
        return std::nullopt;
    return std::chrono::milliseconds(*idle);
}

void DesktopInput::activate(QWindow& window) {
    xcb_connection_t* connection = qtConnection();
    if (!connection) {
        window.requestActivate();
        return;
    }
    const auto id = static_cast<xcb_window_t>(window.winId());
    // The server's time now; a stamp of "now" as the protocol's current
    // time where the server does not keep the counter.
    const auto now = static_cast<xcb_timestamp_t>(valueOf(connection, counters(connection).serverTime).value_or(0));
    if (managerActivates(connection)) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = atom(connection, "_NET_ACTIVE_WINDOW");
        // A request of the window's own program, made now, for no window
        // of its own that had the keyboard.
        event.data.data32[0] = 1;
        event.data.data32[1] = now;
        event.data.data32[2] = XCB_NONE;
        xcb_send_event(connection, 0, rootWindow(connection),
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    } else {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_PARENT, id, now);
    }
    xcb_flush(connection);
}

} // namespace tallowick
