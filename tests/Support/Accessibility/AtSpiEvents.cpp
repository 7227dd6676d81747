/*
 * Collects AT-SPI events for one process. A single libatspi listener, registered for each
 * requested type, hands every event to onEvent, which keeps only those whose source belongs to the
 * watched pid and appends them to events_. Events are dispatched only as GLib's default main
 * context is iterated, so waitFor, pending and skip each drain it first. position_ marks the first
 * unconsumed event: waitFor moves it past a match, skip moves it to the end, and pending and log
 * only read from it.
 */
#include "Support/Accessibility/AtSpiEvents.hpp"

#include "Support/Polling.hpp"

#include <atspi/atspi.h>

#include <sstream>

namespace tallowick::test {
namespace {

// Copies a string that the caller must free, then frees it; null becomes an empty string.
std::string takenText(gchar* text) {
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

void onEvent(AtspiEvent* event, void* data) {
    auto* events = static_cast<AtSpiEvents*>(data);
    AccessibleEvent read;
    read.type = event->type ? event->type : "";
    read.detail1 = event->detail1;
    read.detail2 = event->detail2;
    if (G_VALUE_HOLDS_STRING(&event->any_data) && g_value_get_string(&event->any_data))
        read.text = g_value_get_string(&event->any_data);
    if (event->source) {
        GError* error = nullptr;
        const guint owner = atspi_accessible_get_process_id(event->source, &error);
        // An event whose owner cannot be read is dropped, as is one from any other process.
        if (error)
            g_error_free(error);
        else if (static_cast<pid_t>(owner) == events->pid()) {
            // Role and name are read now, so they describe the source as it was when the event
            // came.
            read.role = takenText(atspi_accessible_get_role_name(event->source, nullptr));
            read.name = takenText(atspi_accessible_get_name(event->source, nullptr));
            events->received(std::move(read));
        }
    }
    // The event is freed here once read, whether or not it was kept.
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

} // namespace

std::function<bool(const AccessibleEvent&)> focusOn(const std::string& role, const std::string& name) {
    return [role, name](const AccessibleEvent& e) {
        // detail1 is 1 when the focused state was set and 0 when it was cleared, so losing focus
        // does not match.
        return e.type == "object:state-changed:focused" && e.detail1 == 1 && e.role == role && e.name == name;
    };
}

AtSpiEvents::AtSpiEvents(pid_t pid, const std::vector<std::string>& types) : pid_(pid), types_(types) {
    // `this` is the listener's data, so the object must not move while registered.
    AtspiEventListener* listener = atspi_event_listener_new(onEvent, this, nullptr);
    for (const std::string& type : types_)
        atspi_event_listener_register(listener, type.c_str(), nullptr);
    listener_ = listener;
}

AtSpiEvents::~AtSpiEvents() {
    auto* listener = static_cast<AtspiEventListener*>(listener_);
    // Every type is deregistered before the listener is released, so onEvent is not called with a
    // destroyed object.
    for (const std::string& type : types_)
        atspi_event_listener_deregister(listener, type.c_str(), nullptr);
    g_object_unref(listener);
}

void AtSpiEvents::received(AccessibleEvent event) {
    events_.push_back(std::move(event));
}

void AtSpiEvents::pump() const {
    // Dispatches whatever is pending without blocking; each dispatched event may reach received.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

std::optional<AccessibleEvent> AtSpiEvents::waitFor(const std::function<bool(const AccessibleEvent&)>& match,
                                                    std::chrono::seconds limit) {
    std::optional<AccessibleEvent> found;
    waitUntil(
        [&] {
            pump();
            // Example: with 5 events and position_ 2, a match at index 3 is returned and position_
            // becomes 4; without a match position_ stays at 2 and the same events are checked
            // again on the next poll.
            for (std::size_t i = position_; i < events_.size(); ++i) {
                if (match(events_[i])) {
                    found = events_[i];
                    position_ = i + 1;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

std::vector<AccessibleEvent> AtSpiEvents::pending() {
    pump();
    // position_ is left as it is, so a later waitFor still sees these events.
    return {events_.begin() + static_cast<std::ptrdiff_t>(position_), events_.end()};
}

void AtSpiEvents::skip() {
    pump();
    position_ = events_.size();
}

std::string AtSpiEvents::log() const {
    std::ostringstream out;
    out << "events since the last one found:\n";
    for (std::size_t i = position_; i < events_.size(); ++i) {
        const AccessibleEvent& e = events_[i];
        out << "  " << e.type << " " << e.detail1 << "," << e.detail2 << " '" << e.text << "' on " << e.role << " '"
            << e.name << "'\n";
    }
    return out.str();
}

} // namespace tallowick::test
