/*
 * Keeps its own Wayland connection subscribed to the seat's idle notifications and turns the
 * idled/resumed pair into a duration. connect() binds the seat and notifier within a bounded
 * roundtrip, after which a QSocketNotifier drives readEvents whenever the socket is readable.
 * State owns every protocol object plus idledAt, which the listeners set. OnDemand retries failed
 * connects at a throttled pace, and idleTime reads pending events before it answers.
 */
#include "TallowickUI/Presenter/WaylandIdle.hpp"

#include <QSocketNotifier>

#include "ext-idle-notify-v1-client-protocol.h"
#include <wayland-client.h>

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tallowick {

using Clock = std::chrono::steady_clock;

struct WaylandIdle::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    ext_idle_notifier_v1* notifier = nullptr;
    ext_idle_notification_v1* notification = nullptr;
    std::unique_ptr<QSocketNotifier> readable;
    // When the compositor said "idled"; none while input is in use.
    std::optional<Clock::time_point> idledAt;
    // Set on any read or dispatch failure; from then on readEvents does nothing and idleTime
    // returns none.
    bool lost = false;

    ~State() {
        // The notifier goes first so it stops watching the display's descriptor; protocol objects
        // go before the display is disconnected.
        readable.reset();
        if (notification)
            ext_idle_notification_v1_destroy(notification);
        if (notifier)
            ext_idle_notifier_v1_destroy(notifier);
        if (seat)
            wl_seat_destroy(seat);
        if (registry)
            wl_registry_destroy(registry);
        if (display)
            wl_display_disconnect(display);
    }

    // Reads and handles what the compositor has sent, without waiting.
    void readEvents() {
        if (lost)
            return;
        // prepare_read refuses while events are already queued, so those are dispatched first and
        // the read is prepared again.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0)
                return loseConnection();
        }
        wl_display_flush(display);
        // Zero timeout: the socket is read only when data is already waiting, so the main thread
        // never blocks.
        pollfd ready{wl_display_get_fd(display), POLLIN, 0};
        if (::poll(&ready, 1, 0) > 0) {
            if (wl_display_read_events(display) < 0)
                return loseConnection();
        } else {
            // A prepared read must end in either read_events or cancel_read.
            wl_display_cancel_read(display);
        }
        // Runs the idled and resumed handlers for what was just read.
        if (wl_display_dispatch_pending(display) < 0)
            loseConnection();
    }

    void loseConnection() {
        lost = true;
        idledAt.reset();
        if (readable)
            readable->setEnabled(false);
    }

    // Waits until the compositor has answered everything asked so far, at
    // most until `deadline`.
    bool roundtrip(Clock::time_point deadline) {
        bool done = false;
        static const wl_callback_listener listener = {
            [](void* data, wl_callback* callback, std::uint32_t) {
                *static_cast<bool*>(data) = true;
                wl_callback_destroy(callback);
            }};
        // The compositor answers a sync only after every earlier request, so the globals sent for
        // get_registry arrive before done is set.
        wl_callback* callback = wl_display_sync(display);
        wl_callback_add_listener(callback, &listener, &done);
        // A callback not answered is destroyed here: it points at `done`,
        // and the display would not free it.
        auto fail = [&] {
            if (!done)
                wl_callback_destroy(callback);
            return false;
        };
        while (!done) {
            while (wl_display_prepare_read(display) != 0) {
                if (wl_display_dispatch_pending(display) < 0)
                    return fail();
            }
            // Dispatching queued events may already have answered the sync; the prepared read is
            // then cancelled.
            if (done) {
                wl_display_cancel_read(display);
                break;
            }
            // EAGAIN means only that the send buffer is full, so waiting goes on.
            if (wl_display_flush(display) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display);
                return fail();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{wl_display_get_fd(display), POLLIN, 0};
            // Polls only for the time left, 500 ms minus what earlier rounds used; a timeout or
            // error ends the roundtrip as failed.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                wl_display_cancel_read(display);
                return fail();
            }
            if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0)
                return fail();
        }
        return true;
    }
};

namespace {

// Binds version 1 of the first seat and the first idle notifier announced; later ones are ignored.
void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* state = static_cast<WaylandIdle::State*>(data);
    // The first seat: a session has one.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !state->seat)
        state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 && !state->notifier)
        state->notifier =
            static_cast<ext_idle_notifier_v1*>(wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
}

void globalRemoved(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener registryListener = {global, globalRemoved};

void idled(void* data, ext_idle_notification_v1*) {
    static_cast<WaylandIdle::State*>(data)->idledAt = Clock::now();
}

void resumed(void* data, ext_idle_notification_v1*) { static_cast<WaylandIdle::State*>(data)->idledAt.reset(); }

const ext_idle_notification_v1_listener notificationListener = {idled, resumed};

} // namespace

WaylandIdle::WaylandIdle(std::unique_ptr<State> state) : state_(std::move(state)) {}
WaylandIdle::~WaylandIdle() = default;

std::unique_ptr<WaylandIdle> WaylandIdle::connect(const std::string& display, Failure* failure) {
    auto fail = [failure](Failure why) {
        if (failure)
            *failure = why;
        return nullptr;
    };
    auto state = std::make_unique<State>();
    state->display = wl_display_connect(display.c_str());
    if (!state->display)
        return fail(Failure::noAnswer);
    // The compositor draws the desktop: while it does not answer, nothing
    // of a dialog is on screen either.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(500);
    state->registry = wl_display_get_registry(state->display);
    wl_registry_add_listener(state->registry, &registryListener, state.get());
    // Fills seat and notifier through the registry listener; silence past the deadline is reported
    // as noAnswer.
    if (!state->roundtrip(deadline))
        return fail(Failure::noAnswer);
    if (!state->seat || !state->notifier)
        return fail(Failure::notOffered);
    // The compositor sends idled once the seat has had no input for moment, 200 ms.
    state->notification = ext_idle_notifier_v1_get_idle_notification(
        state->notifier, static_cast<std::uint32_t>(moment.count()), state->seat);
    ext_idle_notification_v1_add_listener(state->notification, &notificationListener, state.get());
    wl_display_flush(state->display);
    // Events are timed as they arrive, and never pile up unread at the
    // compositor, which would end a client that reads nothing.
    state->readable = std::make_unique<QSocketNotifier>(wl_display_get_fd(state->display), QSocketNotifier::Read);
    // The notifier is the connection's context, so the slot goes with it; the raw State pointer
    // stays valid as long as the notifier because State owns the notifier.
    QObject::connect(state->readable.get(), &QSocketNotifier::activated, state->readable.get(),
                     [raw = state.get()] { raw->readEvents(); });
    return std::unique_ptr<WaylandIdle>(new WaylandIdle(std::move(state)));
}

WaylandIdle* WaylandIdle::session() {
    // Kept for the program's life: its reader belongs to the main loop,
    // which is gone by the time static objects are destroyed.
    static OnDemand* const session = [] {
        const char* display = std::getenv("WAYLAND_DISPLAY");
        return new OnDemand(display ? display : "");
    }();
    return session->watch();
}

// An empty display name names no compositor, so the watch is settled from the start and never
// connects.
WaylandIdle::OnDemand::OnDemand(std::string display, std::function<Clock::time_point()> now)
    : display_(std::move(display)), now_(std::move(now)), settled_(display_.empty()) {}

WaylandIdle* WaylandIdle::OnDemand::watch() {
    // A watch whose connection was lost is kept and reported as null, so that compositor is never
    // asked again.
    if (watch_)
        return watch_->state_->lost ? nullptr : watch_.get();
    if (settled_)
        return nullptr;
    const Clock::time_point now = now_();
    // Asked at 0 s and failed, a call at 0.6 s returns null and one at 1.0 s connects again.
    if (asked_ && now - *asked_ < askAgainAfter)
        return nullptr;
    asked_ = now;
    Failure failure = Failure::noAnswer;
    watch_ = connect(display_, &failure);
    // connect writes failure only when it fails; only notOffered stops further attempts.
    settled_ = !watch_ && failure == Failure::notOffered;
    return watch_.get();
}

std::optional<std::chrono::milliseconds> WaylandIdle::idleTime() {
    // Reads pending events first, so an idled or resumed that was already sent is counted.
    state_->readEvents();
    if (state_->lost)
        return std::nullopt;
    if (!state_->idledAt)
        return std::chrono::milliseconds(0);
    // idled comes only after moment of quiet, so moment is added: idled heard 300 ms ago gives 500
    // ms.
    return moment + std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *state_->idledAt);
}

} // namespace tallowick
