#include "TallowickAgent/ScreenSaverInhibitions.hpp"

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include <sys/stat.h>

namespace tallowick {

namespace {

constexpr const char* screenSaverName = "org.freedesktop.ScreenSaver";
constexpr const char* busName = "org.freedesktop.DBus";

// What the monitor is sent: the inhibiting calls, the service's answers,
// the bus's refusals on its behalf (no such service, or it left without
// answering), and the bus's news of names coming and going.
const char* const rules[] = {
    "type='method_call',interface='org.freedesktop.ScreenSaver',member='Inhibit'",
    "type='method_call',interface='org.freedesktop.ScreenSaver',member='UnInhibit'",
    "type='method_return',sender='org.freedesktop.ScreenSaver'",
    "type='error',sender='org.freedesktop.ScreenSaver'",
    "type='error',sender='org.freedesktop.DBus'",
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'",
};

// Heard while the service's owner is asked for, before the connection
// becomes a monitor, so that no change of hands falls between the two.
constexpr const char* serviceOwnerChanges =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.ScreenSaver'";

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

// Waits for the bus on the calling thread (the watch's own) until it is
// connected or `cancel` gives up.
GDBusConnection* connectToBus(const std::string& address, GCancellable* cancel) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &error);
    g_clear_error(&error);
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// A call to the bus itself, waited for on the calling thread (the watch's
// own); its reply, or none.
GVariant* askBus(GDBusConnection* bus, const char* interface, const char* member, GVariant* arguments,
                 GCancellable* cancel) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, busName, "/org/freedesktop/DBus", interface, member,
                                                  arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancel, &error);
    g_clear_error(&error);
    return reply;
}

} // namespace

struct ScreenSaverInhibitions::State {
    struct Inhibit {
        std::string applicationName;
    };
    struct UnInhibit {
        guint32 cookie = 0;
    };
    struct AwaitedCall {
        std::uint64_t order = 0;
        std::variant<Inhibit, UnInhibit> call;
    };

    mutable std::mutex lock;
    bool watching = false;
    std::string ownName;
    // The unique name that owns the service now; empty while nobody does.
    std::string serviceOwner;
    // Whether the service changed hands since its owner was asked for.
    bool serviceChangedHands = false;
    // Calls to the service waiting for their answer, by (caller, serial).
    std::map<std::pair<std::string, guint32>, AwaitedCall> awaited;
    std::uint64_t nextOrder = 0;
    // Held inhibitions by cookie, in the order taken.
    std::vector<std::pair<guint32, Holder>> held;
    // The process behind every caller with an Inhibit awaited or an
    // inhibition held: present once asked for, set once the bus has told.
    std::map<std::string, std::optional<pid_t>> callerProcesses;

    // Takes one message the monitor was sent; gives the caller whose
    // process is to be asked for, if any.
    std::optional<std::string> seen(GDBusMessage* message) {
        switch (g_dbus_message_get_message_type(message)) {
        case G_DBUS_MESSAGE_TYPE_METHOD_CALL:
            return seenCall(message);
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN:
        case G_DBUS_MESSAGE_TYPE_ERROR:
            seenAnswer(message);
            return std::nullopt;
        case G_DBUS_MESSAGE_TYPE_SIGNAL:
            seenNameOwnerChanged(message);
            return std::nullopt;
        default:
            return std::nullopt;
        }
    }

    void processFound(const std::string& caller, std::optional<pid_t> pid) {
        const std::lock_guard guard(lock);
        if (auto found = callerProcesses.find(caller); found != callerProcesses.end())
            found->second = pid;
    }

private:
    // The service by its well-known name or by the unique name that owns it.
    bool addressedToService(const std::string& destination) const {
        return destination == screenSaverName || (!serviceOwner.empty() && destination == serviceOwner);
    }

    std::optional<std::string> seenCall(GDBusMessage* message) {
        if (text(g_dbus_message_get_interface(message)) != screenSaverName ||
            !addressedToService(text(g_dbus_message_get_destination(message))))
            return std::nullopt;
        // Without an answer nothing tells whether the call succeeded.
        if (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED)
            return std::nullopt;
        const std::string caller = text(g_dbus_message_get_sender(message));
        const std::string member = text(g_dbus_message_get_member(message));
        GVariant* body = g_dbus_message_get_body(message);
        if (caller.empty() || !body)
            return std::nullopt;
        AwaitedCall call{nextOrder++, {}};
        if (member == "Inhibit" && g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
            const gchar* application = nullptr;
            g_variant_get(body, "(&s&s)", &application, nullptr);
            call.call = Inhibit{text(application)};
        } else if (member == "UnInhibit" && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
            guint32 cookie = 0;
            g_variant_get(body, "(u)", &cookie);
            call.call = UnInhibit{cookie};
        } else {
            return std::nullopt;
        }
        const bool inhibits = std::holds_alternative<Inhibit>(call.call);
        awaited.insert_or_assign({caller, g_dbus_message_get_serial(message)}, std::move(call));
        if (awaited.size() > callsAwaitingAnswerLimit)
            forgetOldestAwaitedCall();
        // Asked now, while the caller is surely on the bus; a question
        // about the user's activity then needs no call.
        if (inhibits && callerProcesses.try_emplace(caller).second)
            return caller;
        return std::nullopt;
    }

    void seenAnswer(GDBusMessage* message) {
        const bool succeeded = g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_RETURN;
        const std::string sender = text(g_dbus_message_get_sender(message));
        // Only the service answers for itself; the bus may refuse on its behalf.
        const bool fromService = !serviceOwner.empty() && sender == serviceOwner;
        if (!fromService && (succeeded || sender != busName))
            return;
        const auto found =
            awaited.find({text(g_dbus_message_get_destination(message)), g_dbus_message_get_reply_serial(message)});
        if (found == awaited.end())
            return;
        const std::string caller = found->first.first;
        const AwaitedCall call = std::move(found->second);
        awaited.erase(found);
        if (succeeded) {
            if (const auto* inhibit = std::get_if<Inhibit>(&call.call))
                inhibitionTaken(caller, inhibit->applicationName, g_dbus_message_get_body(message));
            else if (const auto* release = std::get_if<UnInhibit>(&call.call))
                // Only the caller's own inhibition of that cookie ends.
                std::erase_if(held, [&](const auto& entry) {
                    return entry.first == release->cookie && entry.second.busName == caller;
                });
        }
        forgetUnusedCaller(caller);
    }

    void inhibitionTaken(const std::string& caller, const std::string& applicationName, GVariant* body) {
        if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(u)")))
            return;
        guint32 cookie = 0;
        g_variant_get(body, "(u)", &cookie);
        // The service hands a cookie out once; an older holder of it was
        // released unseen.
        std::erase_if(held, [&](const auto& entry) { return entry.first == cookie; });
        held.emplace_back(cookie, Holder{caller, applicationName, std::nullopt});
    }

    void seenNameOwnerChanged(GDBusMessage* message) {
        if (text(g_dbus_message_get_member(message)) != "NameOwnerChanged" ||
            text(g_dbus_message_get_sender(message)) != busName)
            return;
        GVariant* body = g_dbus_message_get_body(message);
        if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
            return;
        const gchar* name = nullptr;
        const gchar* oldOwner = nullptr;
        const gchar* newOwner = nullptr;
        g_variant_get(body, "(&s&s&s)", &name, &oldOwner, &newOwner);
        const std::string changed = text(name);
        if (changed == screenSaverName) {
            serviceOwner = text(newOwner);
            serviceChangedHands = true;
            // Another service's cookies mean nothing, and it never answers
            // what was sent to the one before. Calls that waited for the
            // service to start are answered by it.
            if (!text(oldOwner).empty()) {
                held.clear();
                awaited.clear();
                callerProcesses.clear();
            }
        } else if (text(newOwner).empty() && changed.starts_with(':')) {
            // Every implementation drops a caller's inhibitions when it leaves.
            std::erase_if(held, [&](const auto& entry) { return entry.second.busName == changed; });
            std::erase_if(awaited, [&](const auto& entry) { return entry.first.first == changed; });
            callerProcesses.erase(changed);
        }
    }

    void forgetOldestAwaitedCall() {
        const auto oldest = std::min_element(awaited.begin(), awaited.end(), [](const auto& a, const auto& b) {
            return a.second.order < b.second.order;
        });
        const std::string caller = oldest->first.first;
        awaited.erase(oldest);
        forgetUnusedCaller(caller);
    }

    void forgetUnusedCaller(const std::string& caller) {
        const bool awaits = std::any_of(awaited.begin(), awaited.end(),
                                        [&](const auto& entry) { return entry.first.first == caller; });
        const bool holds =
            std::any_of(held.begin(), held.end(), [&](const auto& entry) { return entry.second.busName == caller; });
        if (!awaits && !holds)
            callerProcesses.erase(caller);
    }
};

struct ScreenSaverInhibitions::Connection {
    // Set and read by the starting thread only; destroyed by the last of it
    // and the watch.
    GDBusConnection* bus = nullptr;
    // A plain connection beside the monitor, which may not send anything.
    GDBusConnection* questions = nullptr;
    guint filter = 0;
    // Gives up the starting thread's waits.
    GCancellable* cancel = g_cancellable_new();
    ~Connection() {
        g_object_unref(cancel);
        if (bus && filter)
            g_dbus_connection_remove_filter(bus, filter);
        // Closed in the background (the close keeps the connection until
        // it is done): a bus that does not read holds up nobody here either.
        for (GDBusConnection* connection : {bus, questions}) {
            if (!connection)
                continue;
            g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
            g_object_unref(connection);
        }
    }
};

namespace {

// What the monitor's filter works with; freed by GDBus once the filter is
// gone.
struct FilterData {
    std::shared_ptr<ScreenSaverInhibitions::State> state;
    GDBusConnection* questions = nullptr;  // a reference of its own, or none
};

struct ProcessQuestion {
    std::shared_ptr<ScreenSaverInhibitions::State> state;
    std::string caller;
};

void processAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<ProcessQuestion> question(static_cast<ProcessQuestion*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    g_clear_error(&error);
    std::optional<pid_t> pid;
    if (reply) {
        guint32 value = 0;
        g_variant_get(reply, "(u)", &value);
        g_variant_unref(reply);
        if (value != 0)
            pid = static_cast<pid_t>(value);
    }
    question->state->processFound(question->caller, pid);
}

// Asks the bus, without waiting, for the process behind a caller's
// connection; the answer arrives on GDBus's worker thread.
void askForProcess(const FilterData& data, const std::string& caller) {
    if (!data.questions)
        return;
    g_dbus_connection_call(data.questions, busName, "/org/freedesktop/DBus", busName, "GetConnectionUnixProcessID",
                           g_variant_new("(s)", caller.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, processAnswered, new ProcessQuestion{data.state, caller});
}

// Runs on GDBus's worker thread for every message. A monitor must never
// answer anything, so everything it is sent is taken here and dropped;
// only the answers to its own calls go on to GDBus.
GDBusMessage* filterMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming)
        return message;
    const auto& filterData = *static_cast<FilterData*>(data);
    auto& state = *filterData.state;
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    std::optional<std::string> caller;
    {
        const std::lock_guard guard(state.lock);
        if ((type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) &&
            text(g_dbus_message_get_destination(message)) == state.ownName)
            return message;
        caller = state.seen(message);
    }
    if (caller)
        askForProcess(filterData, *caller);
    g_object_unref(message);
    return nullptr;
}

// Runs on the watch's own thread: connects, then asks the bus to make the
// connection a monitor. Gives up once `connection->cancel` is cancelled,
// except during GDBus's first call to each new connection.
void startWatching(const std::shared_ptr<ScreenSaverInhibitions::State>& state,
                   const std::shared_ptr<ScreenSaverInhibitions::Connection>& connection, const std::string& address) {
    GCancellable* cancel = connection->cancel;
    connection->bus = connectToBus(address, cancel);
    if (!connection->bus || g_cancellable_is_cancelled(cancel))
        return;
    connection->questions = connectToBus(address, cancel);
    if (g_cancellable_is_cancelled(cancel))
        return;
    {
        const std::lock_guard guard(state->lock);
        state->ownName = text(g_dbus_connection_get_unique_name(connection->bus));
    }
    auto* filterData = new FilterData{state, connection->questions ? g_object_ref(connection->questions) : nullptr};
    connection->filter = g_dbus_connection_add_filter(connection->bus, filterMessage, filterData, [](gpointer data) {
        const std::unique_ptr<FilterData> owned(static_cast<FilterData*>(data));
        if (owned->questions)
            g_object_unref(owned->questions);
    });

    // The service's owner, to know calls sent to its unique name. A change
    // of hands heard meanwhile is newer than the answer.
    if (GVariant* added =
            askBus(connection->bus, busName, "AddMatch", g_variant_new("(s)", serviceOwnerChanges), cancel))
        g_variant_unref(added);
    if (GVariant* owner =
            askBus(connection->bus, busName, "GetNameOwner", g_variant_new("(s)", screenSaverName), cancel)) {
        const gchar* name = nullptr;
        if (g_variant_is_of_type(owner, G_VARIANT_TYPE("(s)")))
            g_variant_get(owner, "(&s)", &name);
        const std::lock_guard guard(state->lock);
        if (!state->serviceChangedHands)
            state->serviceOwner = text(name);
        g_variant_unref(owner);
    }

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const char* rule : rules)
        g_variant_builder_add(&builder, "s", rule);
    GVariant* reply = askBus(connection->bus, "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                             g_variant_new("(asu)", &builder, 0u), cancel);
    if (!reply)
        return;
    g_variant_unref(reply);
    const std::lock_guard guard(state->lock);
    state->watching = true;
}

} // namespace

ScreenSaverInhibitions::ScreenSaverInhibitions(std::optional<std::string> address)
    : state_(std::make_shared<State>()), connection_(std::make_shared<Connection>()) {
    const std::optional<std::string> busAddress = address ? address : sessionBusAddress();
    if (!busAddress)
        return;
    std::thread([state = state_, connection = connection_, busAddress = *busAddress] {
        startWatching(state, connection, busAddress);
    }).detach();
}

ScreenSaverInhibitions::~ScreenSaverInhibitions() {
    // The thread keeps what it uses; what it still waits for is not waited
    // for here.
    g_cancellable_cancel(connection_->cancel);
}

bool ScreenSaverInhibitions::watching() const {
    const std::lock_guard guard(state_->lock);
    return state_->watching;
}

std::vector<ScreenSaverInhibitions::Holder> ScreenSaverInhibitions::holders() const {
    const std::lock_guard guard(state_->lock);
    std::vector<Holder> result;
    for (const auto& [cookie, holder] : state_->held) {
        Holder known = holder;
        if (const auto process = state_->callerProcesses.find(holder.busName);
            process != state_->callerProcesses.end())
            known.pid = process->second;
        result.push_back(std::move(known));
    }
    return result;
}

std::size_t ScreenSaverInhibitions::callsAwaitingAnswer() const {
    const std::lock_guard guard(state_->lock);
    return state_->awaited.size();
}

} // namespace tallowick
