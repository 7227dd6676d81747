#pragma once

// How long the person has left their input alone, as a Wayland compositor
// tells it through the idle-notify protocol (ext_idle_notifier_v1, which
// KWin offers; mutter answers on D-Bus instead). The protocol does not
// report a duration: it says when input has been left alone for a set
// moment (idled) and when it is used again (resumed). The watch asks for a
// short moment and counts on from the time it heard "idled":
//
//     WaylandIdle* idle = WaylandIdle::session();   // null: nothing offered
//     if (idle)
//         quietFor = idle->idleTime();
//
// It keeps a connection of its own to the compositor, whichever platform
// the toolkit uses (Xwayland's X11 windows included), and reads its events
// on the Qt main thread as they come, so that each is timed when it
// arrives. Until the first "idled", and after any "resumed", the input
// counts as in use: a watch that has just started never says "quiet" too
// early. Main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tallowick {

class WaylandIdle {
public:
    // The moment after which the compositor says "idled".
    static constexpr std::chrono::milliseconds moment{200};

    // The watch of the session's compositor (WAYLAND_DISPLAY), made on
    // demand (OnDemand below); null when there is none, it offers no idle
    // notification, or it has not answered yet. A compositor that goes
    // away ends the watch: null from then on.
    static WaylandIdle* session();

    // Why connect() made no watch.
    enum class Failure {
        // The compositor answered, without a seat or idle notifications.
        notOffered,
        // No compositor there, or it did not answer in time.
        noAnswer,
    };

    // Connects to the compositor at `display` (a name in XDG_RUNTIME_DIR or
    // an absolute path, as wl_display_connect takes it). Waits at most half
    // a second for the compositor's list of globals.
    static std::unique_ptr<WaylandIdle> connect(const std::string& display, Failure* failure = nullptr);
    ~WaylandIdle();

    // The watch of one compositor, made when first asked for. A compositor
    // that did not answer within connect()'s half second is asked again
    // on a later call, at most once a second: a busy one may be held up
    // (KWin waits on Xwayland while it maps the very dialog that asks),
    // and a dialog that never learns of the keyboard never takes it. One
    // that answered without idle notifications is not asked again, nor is
    // one that went away.
    class OnDemand {
    public:
        using Clock = std::chrono::steady_clock;
        static constexpr std::chrono::seconds askAgainAfter{1};

        explicit OnDemand(std::string display, std::function<Clock::time_point()> now = &Clock::now);
        // The watch; null while there is none.
        WaylandIdle* watch();

    private:
        std::string display_;
        std::function<Clock::time_point()> now_;
        std::unique_ptr<WaylandIdle> watch_;
        // No watch, and none worth asking for again.
        bool settled_ = false;
        std::optional<Clock::time_point> asked_;
    };

    // How long input has been left alone on the compositor's seat; none
    // once the connection is lost.
    std::optional<std::chrono::milliseconds> idleTime();

    // The connection and what the compositor said, seen by its event
    // handlers.
    struct State;

private:
    explicit WaylandIdle(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace tallowick
