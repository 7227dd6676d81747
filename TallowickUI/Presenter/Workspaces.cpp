/*
 * Speaks EWMH to the X11 window manager over Qt's own xcb connection: it writes desktop and sticky
 * properties before mapping, sends state requests as client messages to the root window, and reads
 * the window's and the root's desktop numbers to decide visibility through PresentationPlan. The
 * public functions do nothing, or fall back to plain visibility, when Qt is not on X11.
 */
#include "TallowickUI/Presenter/Workspaces.hpp"

#include "TallowickUI/Presenter/PresentationPlan.hpp"
#include "TallowickUI/Presenter/XcbSupport.hpp"

#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace tallowick {
namespace {

using xcb::atom;
using xcb::qtConnection;
using xcb::ReplyPtr;
using xcb::rootWindow;

// A CARDINAL property of one value, when the window has it.
std::optional<std::uint32_t> cardinal(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    // Asks for one 32-bit value from offset 0 of a CARDINAL property without deleting it; ReplyPtr
    // frees the reply.
    const ReplyPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    // A missing property comes back with type none and no value, so a wrong type or format, or
    // fewer than 4 bytes, means none.
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4)
        return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

} // namespace

void Workspaces::showOnEvery(QWindow& window) {
    xcb_connection_t* connection = qtConnection();
    if (!connection)
        return;
    // winId() creates the native window if it does not exist yet, so the id is valid before the
    // first show.
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t desktop = atom(connection, "_NET_WM_DESKTOP");
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    const xcb_atom_t sticky = atom(connection, "_NET_WM_STATE_STICKY");
    if (desktop != XCB_ATOM_NONE) {
        const std::uint32_t all = PresentationPlan::allWorkspaces;
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, desktop, XCB_ATOM_CARDINAL, 32, 1, &all);
    }
    // Qt adds its own states (above, full screen) to what the window holds
    // when it maps it.
    if (state != XCB_ATOM_NONE && sticky != XCB_ATOM_NONE)
        xcb_change_property(connection, XCB_PROP_MODE_APPEND, id, state, XCB_ATOM_ATOM, 32, 1, &sticky);
    xcb_flush(connection);
}

void Workspaces::requestStates(QWindow& window, std::initializer_list<const char*> states) {
    xcb_connection_t* connection = qtConnection();
    if (!connection)
        return;
    const auto id = static_cast<xcb_window_t>(window.winId());
    const xcb_atom_t state = atom(connection, "_NET_WM_STATE");
    if (state == XCB_ATOM_NONE)
        return;
    for (const char* name : states) {
        const xcb_atom_t wanted = atom(connection, name);
        if (wanted == XCB_ATOM_NONE)
            continue;
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = state;
        event.data.data32[0] = 1;  // add
        event.data.data32[1] = wanted;
        event.data.data32[2] = XCB_ATOM_NONE;
        event.data.data32[3] = 1;  // asked by the window's own program
        // EWMH has state changes of a mapped window sent to the root window with these
        // substructure masks rather than set as properties.
        xcb_send_event(connection, 0, rootWindow(connection),
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
    }
    xcb_flush(connection);
}

bool Workspaces::isOnActive(QWindow& window) {
    xcb_connection_t* connection = qtConnection();
    // Without X11, or while hidden, the answer is just visibility.
    if (!connection || !window.isVisible())
        return window.isVisible();
    const auto id = static_cast<xcb_window_t>(window.winId());
    // A property that is missing or unreadable becomes none, which onActiveWorkspace treats as in
    // view.
    return PresentationPlan::onActiveWorkspace(
        true, cardinal(connection, id, atom(connection, "_NET_WM_DESKTOP")),
        cardinal(connection, rootWindow(connection), atom(connection, "_NET_CURRENT_DESKTOP")));
}

} // namespace tallowick
