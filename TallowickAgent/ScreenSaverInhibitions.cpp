#include "TallowickAgent/ScreenSaverInhibitions.hpp"

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <sys/stat.h>

namespace tallowick {

namespace {

constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";

// What the monitor is sent: the inhibiting calls, the service's answers,
// and the bus's news of names coming and going.
const char* const rules[] = {
    "type='method_call',interface='org.freedesktop.ScreenSaver',member='Inhibit'",
    "type='method_call',interface='org.freedesktop.ScreenSaver',member='UnInhibit'",
    "type='method_return',sender='org.freedesktop.ScreenSaver'",
    "type='error',sender='org.freedesktop.ScreenSaver'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
};

std::string text(const char* value) { return value ? value : ""; }

// The session bus this process was given, or the user's bus socket; never
// a bus started on the spot (GLib's autolaunch would start one).
std::optional<std::string> sessionBusAddress() {
    if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given && *given)
        return std::string(given);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string socket = std::string(runtime) + "/bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return "unix:path=" + socket;
    }
    return std::nullopt;
}

} // namespace

struct ScreenSaverInhibitions::State {
    std::mutex lock;
    bool watching = false;
    std::string ownName;
    // Inhibit calls waiting for their answer: (caller, serial) to the name given.
    std::map<std::pair<std::string, guint32>, std::string> asked;
    // Held inhibitions by cookie, in the order taken.
    std::vector<std::pair<guint32, Holder>> held;

    void seen(GDBusMessage* message) {
        const std::lock_guard guard(lock);
        switch (g_dbus_message_get_message_type(message)) {
        case G_DBUS_MESSAGE_TYPE_METHOD_CALL: {
            if (text(g_dbus_message_get_interface(message)) != screenSaverInterface)
                return;
            const std::string member = text(g_dbus_message_get_member(message));
            GVariant* body = g_dbus_message_get_body(message);
            const std::string sender = text(g_dbus_message_get_sender(message));
            if (member == "Inhibit" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
                const gchar* application = nullptr;
                g_variant_get(body, "(&s&s)", &application, nullptr);
                asked[{sender, g_dbus_message_get_serial(message)}] = text(application);
            } else if (member == "UnInhibit" && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
                guint32 cookie = 0;
                g_variant_get(body, "(u)", &cookie);
                std::erase_if(held, [&](const auto& entry) { return entry.first == cookie; });
            }
            return;
        }
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
        case G_DBUS_MESSAGE_TYPE_ERROR: {
            const auto found =
                asked.find({text(g_dbus_message_get_destination(message)), g_dbus_message_get_reply_serial(message)});
            if (found == asked.end())
                return;
            GVariant* body = g_dbus_message_get_body(message);
            if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && body &&
                g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
                guint32 cookie = 0;
                g_variant_get(body, "(u)", &cookie);
                std::erase_if(held, [&](const auto& entry) { return entry.first == cookie; });
                held.emplace_back(cookie, Holder{found->first.first, found->second});
            }
            asked.erase(found);
            return;
        }
        case G_DBUS_MESSAGE_TYPE_SIGNAL: {
            GVariant* body = g_dbus_message_get_body(message);
            if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
                return;
            const gchar* name = nullptr;
            const gchar* newOwner = nullptr;
            g_variant_get(body, "(&s&s&s)", &name, nullptr, &newOwner);
            const std::string gone = text(name);
            if (gone == screenSaverInterface) {
                // Another service (or none): its cookies mean nothing now.
                held.clear();
                asked.clear();
            } else if (text(newOwner).empty() && gone.starts_with(':')) {
                std::erase_if(held, [&](const auto& entry) { return entry.second.busName == gone; });
                std::erase_if(asked, [&](const auto& entry) { return entry.first.first == gone; });
            }
            return;
        }
        default:
            return;
        }
    }
};

struct ScreenSaverInhibitions::Connection {
    GDBusConnection* bus = nullptr;
    guint filter = 0;
    ~Connection() {
        if (!bus)
            return;
        if (filter)
            g_dbus_connection_remove_filter(bus, filter);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
};

namespace {

// Runs on GDBus's worker thread for every message. A monitor must never
// answer anything, so everything it is sent is taken here and dropped;
// only the answers to its own calls go on to GDBus.
GDBusMessage* filterMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming)
        return message;
    auto& state = **static_cast<std::shared_ptr<ScreenSaverInhibitions::State>*>(data);
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)) {
        std::string own;
        {
            const std::lock_guard guard(state.lock);
            own = state.ownName;
        }
        if (text(g_dbus_message_get_destination(message)) == own)
            return message;
    }
    state.seen(message);
    g_object_unref(message);
    return nullptr;
}

} // namespace

ScreenSaverInhibitions::ScreenSaverInhibitions(std::optional<std::string> address)
    : state_(std::make_shared<State>()), connection_(std::make_unique<Connection>()) {
    GError* error = nullptr;
    const std::optional<std::string> busAddress = address ? address : sessionBusAddress();
    if (!busAddress)
        return;
    connection_->bus = g_dbus_connection_new_for_address_sync(
        busAddress->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_->bus) {
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_set_exit_on_close(connection_->bus, FALSE);
    state_->ownName = text(g_dbus_connection_get_unique_name(connection_->bus));
    connection_->filter = g_dbus_connection_add_filter(
        connection_->bus, filterMessage, new std::shared_ptr<State>(state_),
        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const char* rule : rules)
        g_variant_builder_add(&builder, "s", rule);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor", g_variant_new("(asu)", &builder, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return;
    }
    g_variant_unref(reply);
    const std::lock_guard guard(state_->lock);
    state_->watching = true;
}

ScreenSaverInhibitions::~ScreenSaverInhibitions() = default;

bool ScreenSaverInhibitions::watching() const {
    const std::lock_guard guard(state_->lock);
    return state_->watching;
}

std::vector<ScreenSaverInhibitions::Holder> ScreenSaverInhibitions::holders() const {
    const std::lock_guard guard(state_->lock);
    std::vector<Holder> result;
    for (const auto& [cookie, holder] : state_->held)
        result.push_back(holder);
    return result;
}

} // namespace tallowick
