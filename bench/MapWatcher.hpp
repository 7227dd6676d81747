#pragma once

// What the whole-program benchmarks measure on an X display: the moment a
// top-level window is mapped (a display without a window manager, so the
// MapNotify on the root window is when it appears), and a process's memory.

#include <xcb/xcb.h>

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

// Watches the root window for top-level windows being mapped.
class MapWatcher {
public:
    explicit MapWatcher(const std::string& display)
    {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_))
            throw std::runtime_error("cannot open " + display);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        netWMName_ = atom("_NET_WM_NAME");
        xcb_flush(connection_);
    }
    ~MapWatcher() { xcb_disconnect(connection_); }
    MapWatcher(const MapWatcher&) = delete;
    MapWatcher& operator=(const MapWatcher&) = delete;

    // The time the next window named `name` is mapped; none after the time.
    std::optional<Clock::time_point> waitForMapped(const std::string& name, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const auto when = Clock::now();
                const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
                const xcb_window_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
                std::free(event);
                if (mapped && windowName(window) == name)
                    return when;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // Whether the window that has the keyboard is named `name`. A dialog
    // takes the keyboard only once the keyboard has been quiet since it
    // appeared; a key pressed before that answers nothing.
    bool hasKeyboard(const std::string& name)
    {
        xcb_get_input_focus_reply_t* reply =
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
        const xcb_window_t focus = reply ? reply->focus : xcb_window_t{XCB_NONE};
        std::free(reply);
        return focus != XCB_NONE && windowName(focus) == name;
    }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return result;
    }

    std::string windowName(xcb_window_t window)
    {
        for (xcb_atom_t property : {netWMName_, static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
            xcb_get_property_reply_t* reply = xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                nullptr);
            std::string name;
            if (reply && xcb_get_property_value_length(reply) > 0)
                name.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
            if (!name.empty())
                return name;
        }
        return {};
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t netWMName_ = XCB_ATOM_NONE;
};

// A process's resident, proportional and anonymous set size, in MB.
struct Memory {
    double rss = 0;
    double pss = 0;
    double anonymous = 0;
};

inline Memory memoryOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory memory;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        double kB = 0;
        fields >> key >> kB;
        if (key == "Rss:")
            memory.rss = kB / 1024;
        else if (key == "Pss:")
            memory.pss = kB / 1024;
        else if (key == "Anonymous:")
            memory.anonymous = kB / 1024;
    }
    return memory;
}

} // namespace bench
