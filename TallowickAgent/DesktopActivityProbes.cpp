/*
 * Answers the activity monitor's questions about a Linux desktop from three kinds of source: files
 * under a proc root, the X server through xcb and EWMH, and D-Bus services. Each X question opens
 * its own XConnection, reads what it needs and closes it when that object goes out of scope. Idle
 * inhibitors are gathered by an InhibitorReading. It issues the logind and session-manager calls
 * without waiting, and the session manager's reply queues further calls, one pair per inhibitor.
 * It hands the joined list to the caller's answer once every call has settled. Processes are
 * matched to applications by a desktop-file ID, taken from their environment or control group and
 * then looked up through GIO.
 */
#include "TallowickAgent/DesktopActivityProbes.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include <QDBusArgument>
#include <QDBusObjectPath>

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#pragma pop_macro("signals")
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xinerama.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>

namespace tallowick {

namespace {

// One connection to the X server for one question; closed when it goes.
class XConnection {
public:
    // xcb_connect with null arguments uses the display named by DISPLAY; on a connection error the
    // EWMH atoms are never requested, so ready_ stays false.
    XConnection() {
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_))
            return;
        xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(connection_, &ewmh_);
        // The atom requests are all sent first and their replies collected here in one round;
        // ready_ records whether that succeeded, and every EWMH call below depends on it.
        ready_ = xcb_ewmh_init_atoms_replies(&ewmh_, cookies, nullptr);
    }
    // The EWMH state is wiped only when it was filled; the connection is disconnected in every
    // case, errored or not.
    ~XConnection() {
        if (ready_)
            xcb_ewmh_connection_wipe(&ewmh_);
        xcb_disconnect(connection_);
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool ready() const { return ready_; }
    xcb_connection_t* connection() const { return connection_; }
    xcb_ewmh_connection_t* ewmh() { return &ewmh_; }

    // A failed _NET_WM_PID request and a pid of 0 both give none, so callers never get pid 0 from
    // here.
    std::optional<pid_t> pidOf(xcb_window_t window) {
        uint32_t pid = 0;
        if (!xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, window), &pid, nullptr) || pid == 0)
            return std::nullopt;
        return static_cast<pid_t>(pid);
    }

    // The size of a mapped window; none for one that is not on screen.
    std::optional<ScreenSize> viewableSize(xcb_window_t window) {
        // Attributes and geometry are two round trips; each reply is freed before returning, and
        // an unmapped or vanished window gives none.
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        free(attributes);
        if (!viewable)
            return std::nullopt;
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        if (!geometry)
            return std::nullopt;
        // Width and height are copied out before the reply is freed on the next line.
        ScreenSize size{static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
        free(geometry);
        return size;
    }

    // The class part of WM_CLASS ("Google-chrome"), or none.
    std::optional<std::string> windowClass(xcb_window_t window) {
        // Asks for at most 256 32-bit units of WM_CLASS, that is up to 1024 bytes, typed STRING.
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection_,
            xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        if (!reply)
            return std::nullopt;
        const char* value = static_cast<const char*>(xcb_get_property_value(reply));
        const std::string text(value, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        free(reply);
        // WM_CLASS holds two NUL-terminated strings, instance then class: for
        // "google-chrome\0Google-chrome\0" the first NUL splits them, and the class is
        // "Google-chrome" once its trailing NUL is cut.
        const std::size_t split = text.find('\0');
        if (split == std::string::npos)
            return std::nullopt;
        std::string className = text.substr(split + 1);
        if (const std::size_t end = className.find('\0'); end != std::string::npos)
            className.erase(end);
        // An empty class, as when only an instance name is set, counts as none.
        return className.empty() ? std::nullopt : std::optional(className);
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_ewmh_connection_t ewmh_{};
    // True only once the EWMH atoms were interned; it gates both the use and the wipe of ewmh_.
    bool ready_ = false;
};

// The monitors of a screen as RandR 1.5 reports them; none without RandR
// 1.5 or without monitors.
std::optional<std::vector<ScreenSize>> randrMonitors(xcb_connection_t* connection, xcb_window_t root) {
    // Without RandR this gives none rather than an empty list, so the caller can fall back.
    const xcb_query_extension_reply_t* randr = xcb_get_extension_data(connection, &xcb_randr_id);
    if (!randr || !randr->present)
        return std::nullopt;
    xcb_randr_query_version_reply_t* version =
        xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 5), nullptr);
    // The client asks for 1.5 and the server answers with the version it supports; monitors are
    // asked for only when that is at least 1.5, so 1.6 or 2.0 pass and 1.4 does not.
    const bool monitorsKnown =
        version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
    free(version);
    if (!monitorsKnown)
        return std::nullopt;
    // The final 1 asks for active monitors only.
    xcb_randr_get_monitors_reply_t* reply =
        xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root, 1), nullptr);
    if (!reply)
        return std::nullopt;
    std::vector<ScreenSize> sizes;
    for (xcb_randr_monitor_info_iterator_t it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem;
         xcb_randr_monitor_info_next(&it))
        sizes.push_back({static_cast<double>(it.data->width), static_cast<double>(it.data->height)});
    free(reply);
    // An empty list also means none, so screenSizes falls back to Xinerama or to the screen
    // itself.
    if (sizes.empty())
        return std::nullopt;
    return sizes;
}

// The heads of a display that Xinerama joins into one screen; none when it
// is not active.
std::optional<std::vector<ScreenSize>> xineramaHeads(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* xinerama = xcb_get_extension_data(connection, &xcb_xinerama_id);
    if (!xinerama || !xinerama->present)
        return std::nullopt;
    xcb_xinerama_is_active_reply_t* active =
        xcb_xinerama_is_active_reply(connection, xcb_xinerama_is_active(connection), nullptr);
    // A missing reply counts as inactive.
    const bool isActive = active && active->state != 0;
    free(active);
    if (!isActive)
        return std::nullopt;
    xcb_xinerama_query_screens_reply_t* reply =
        xcb_xinerama_query_screens_reply(connection, xcb_xinerama_query_screens(connection), nullptr);
    if (!reply)
        return std::nullopt;
    std::vector<ScreenSize> sizes;
    for (xcb_xinerama_screen_info_iterator_t it = xcb_xinerama_query_screens_screen_info_iterator(reply); it.rem;
         xcb_xinerama_screen_info_next(&it))
        sizes.push_back({static_cast<double>(it.data->width), static_cast<double>(it.data->height)});
    free(reply);
    if (sizes.empty())
        return std::nullopt;
    return sizes;
}

// Removes one trailing ".desktop" (8 characters): "org.gnome.Totem.desktop" becomes
// "org.gnome.Totem"; other strings pass unchanged.
std::string stripDesktopSuffix(std::string id) {
    if (id.ends_with(".desktop"))
        id.erase(id.size() - 8);
    return id;
}

// Empty text is not hex, so a scope ending in a bare dash is refused.
bool allHex(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// Shared by application() and holderOfProcess: an ID must be found before GIO is asked for a
// display name.
std::optional<RunningApplication> applicationOfProcess(const std::filesystem::path& procRoot, pid_t pid) {
    if (std::optional<std::string> id = DesktopActivityProbes::desktopIDOfProcess(procRoot, pid))
        return DesktopActivityProbes::applicationForID(*id, pid);
    return std::nullopt;
}

// The holder of an inhibitor taken by a process: its application and
// program name, as far as they can be told.
DisplayInhibitor holderOfProcess(const std::filesystem::path& procRoot, pid_t pid) {
    DisplayInhibitor holder;
    holder.application = applicationOfProcess(procRoot, pid);
    // comm ends in a newline, which is stripped; when comm cannot be read, processName stays unset
    // and callers fall back to names of their own.
    if (std::optional<std::string> comm = readSmallFile(procRoot / std::to_string(pid) / "comm")) {
        while (!comm->empty() && comm->back() == '\n')
            comm->pop_back();
        holder.processName = *comm;
    }
    return holder;
}

// One question's reading of the idle inhibitors. Its bus calls are all made
// without waiting; the answer goes out when the last of them has answered,
// failed or run out of time. The calls in flight keep the reading, and
// nothing of the probes, so it may outlive them. (Closing the buses here
// would end none of its calls; the agent keeps them for its whole life.)
class InhibitorReading : public std::enable_shared_from_this<InhibitorReading> {
public:
    InhibitorReading(std::filesystem::path procRoot, std::weak_ptr<DesktopBuses> buses,
                     std::chrono::milliseconds callLimit, ActivityProbes::InhibitorsAnswer done)
        : procRoot(std::move(procRoot)), buses(std::move(buses)), callLimit_(callLimit), done_(std::move(done)) {}

    // Calls without waiting; `use` reads the reply, or the error that
    // stands for it, before the reading can end.
    void ask(const QDBusConnection& bus, const QDBusMessage& message,
             std::function<void(InhibitorReading&, const QDBusMessage&)> use) {
        // Counted before the call goes out, because callAsync may run its callback at once when
        // the bus is not connected, and the count must already include this call.
        ++awaited_;
        DesktopBuses::callAsync(bus, message, static_cast<int>(callLimit_.count()),
                                [self = shared_from_this(), use = std::move(use)](const QDBusMessage& reply) {
                                    // use runs before settle, so any calls it asks for raise
                                    // awaited_ before this one is taken off, and the answer cannot
                                    // go out between them.
                                    use(*self, reply);
                                    self->settle();
                                });
    }

    // Ends one awaited step; after the last one the answer goes out.
    void settle() {
        // For example, the count starts at 1 and two asks make it 3; each reply takes one off, and
        // the last of the three settles, whichever it is, brings it to 0 and sends the answer.
        if (--awaited_ == 0)
            answer();
    }

    const std::filesystem::path procRoot;
    // For the calls that follow the session manager's answer; gone when the
    // agent is going away.
    const std::weak_ptr<DesktopBuses> buses;

    // Each source as read; none when it could not be.
    std::optional<std::vector<DisplayInhibitor>> logind;
    std::optional<std::vector<DisplayInhibitor>> screenSaver;
    // The session manager's inhibitors in its order, with what they told.
    struct SessionInhibitor {
        // Each field stays unset when its call failed; sessionManagerHolders then skips the entry.
        std::optional<unsigned> flags;
        std::optional<std::string> appID;
    };
    // Sized to the path list before any per-inhibitor call is made, so each reply fills its own
    // slot by index, in whatever order the replies arrive.
    std::optional<std::vector<SessionInhibitor>> sessionInhibitors;

private:
    void answer() {
        // holders stays none only when every source is none; one source that was read but is empty
        // gives an empty list, so the caller can tell no inhibitors apart from no information.
        std::optional<std::vector<DisplayInhibitor>> holders;
        auto add = [&holders](std::optional<std::vector<DisplayInhibitor>> source) {
            if (!source)
                return;
            if (!holders)
                holders.emplace();
            holders->insert(holders->end(), source->begin(), source->end());
        };
        // The joined list runs logind first, then the session manager, then the screen saver
        // watch.
        add(std::move(logind));
        add(sessionManagerHolders());
        add(std::move(screenSaver));
        // done_ is moved into a local before it is called, so the stored callback is emptied and
        // what it captured goes with this call.
        ActivityProbes::InhibitorsAnswer done = std::move(done_);
        done(std::move(holders));
    }

    std::optional<std::vector<DisplayInhibitor>> sessionManagerHolders() const {
        if (!sessionInhibitors)
            return std::nullopt;
        std::vector<DisplayInhibitor> holders;
        for (const SessionInhibitor& inhibitor : *sessionInhibitors) {
            // Flag 8 inhibits idleness.
            if (!inhibitor.flags || (*inhibitor.flags & 8u) == 0 || !inhibitor.appID)
                continue;
            // The app ID may carry ".desktop", which is stripped; an ID that becomes empty is
            // skipped.
            const std::string id = stripDesktopSuffix(*inhibitor.appID);
            if (id.empty())
                continue;
            DisplayInhibitor holder;
            // No pid is known here, so applicationForID gets its default of 0.
            holder.application = DesktopActivityProbes::applicationForID(id);
            holders.push_back(std::move(holder));
        }
        return holders;
    }

    const std::chrono::milliseconds callLimit_;
    ActivityProbes::InhibitorsAnswer done_;
    // The calls in flight, and the asking itself until it is over.
    int awaited_ = 1;
};

// An error reply, a timeout or another signature leaves reading.logind unset, so logind is absent
// from the answer rather than empty.
void readLogind(InhibitorReading& reading, const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
        reply.signature() != QLatin1String("a(ssssuu)"))
        return;
    std::vector<DisplayInhibitor> holders;
    const QDBusArgument list = reply.arguments().front().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        list.beginStructure();
        // Fields must be read in signature order; what is a colon-separated list, so
        // "handle-lid-switch:idle" is kept while "sleep" alone is skipped.
        list >> what >> who >> why >> mode >> uid >> pid;
        list.endStructure();
        // "idle" keeps the screen on: the counterpart of a display-sleep
        // assertion.
        if (!what.split(QLatin1Char(':')).contains(QLatin1String("idle")))
            continue;
        DisplayInhibitor holder;
        // Without a pid the holder has no application; who, the name the inhibitor gave, then
        // serves as processName.
        if (pid != 0)
            holder = holderOfProcess(reading.procRoot, static_cast<pid_t>(pid));
        if (!holder.processName && !who.isEmpty())
            holder.processName = who.toStdString();
        holders.push_back(std::move(holder));
    }
    list.endArray();
    // Set even when empty: logind answered, and nothing it lists inhibits idleness.
    reading.logind = std::move(holders);
}

constexpr QLatin1String sessionManagerService("org.gnome.SessionManager");

// The inhibitors the session manager listed; each is then asked for its
// flags and its application, all at once.
void readSessionManager(InhibitorReading& reading, const QDBusMessage& reply) {
    // A failed list leaves sessionInhibitors unset, so the session manager adds nothing, not even
    // an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1 ||
        reply.signature() != QLatin1String("ao"))
        return;
    QList<QDBusObjectPath> paths;
    const QDBusArgument list = reply.arguments().front().value<QDBusArgument>();
    list >> paths;
    // One default entry per path, so an inhibitor whose calls fail still holds a slot and is
    // skipped later.
    reading.sessionInhibitors.emplace(static_cast<std::size_t>(paths.size()));
    const std::shared_ptr<DesktopBuses> buses = reading.buses.lock();
    // With the buses gone, the entries stay without flags or app IDs and give an empty
    // session-manager list.
    if (!buses)
        return;
    const QString inhibitor = QStringLiteral("org.gnome.SessionManager.Inhibitor");
    for (std::size_t index = 0; index < static_cast<std::size_t>(paths.size()); ++index) {
        const QString path = paths[static_cast<qsizetype>(index)].path();
        // Two calls per inhibitor: three inhibitors mean six calls in flight at once, each
        // settling one count.
        reading.ask(buses->session(),
                    QDBusMessage::createMethodCall(sessionManagerService, path, inhibitor, QStringLiteral("GetFlags")),
                    [index](InhibitorReading& reading, const QDBusMessage& flags) {
                        // index is always below paths.size(), which is the slot count, so at never
                        // throws here.
                        if (flags.type() == QDBusMessage::ReplyMessage && !flags.arguments().isEmpty())
                            reading.sessionInhibitors->at(index).flags = flags.arguments().front().toUInt();
                    });
        reading.ask(buses->session(),
                    QDBusMessage::createMethodCall(sessionManagerService, path, inhibitor, QStringLiteral("GetAppId")),
                    [index](InhibitorReading& reading, const QDBusMessage& appID) {
                        if (appID.type() == QDBusMessage::ReplyMessage && !appID.arguments().isEmpty())
                            reading.sessionInhibitors->at(index).appID = appID.arguments().front().toString().toStdString();
                    });
    }
}

} // namespace

// A null screenSaver is replaced by a default-built ScreenSaverInhibitions, so screenSaver_ is
// never null.
DesktopActivityProbes::DesktopActivityProbes(std::shared_ptr<DesktopBuses> buses, std::filesystem::path procRoot,
                                             std::shared_ptr<ScreenSaverInhibitions> screenSaver,
                                             std::chrono::milliseconds busCallLimit)
    : buses_(std::move(buses)), procRoot_(std::move(procRoot)),
      screenSaver_(screenSaver ? std::move(screenSaver) : std::make_shared<ScreenSaverInhibitions>()),
      busCallLimit_(busCallLimit) {}

// g_desktop_app_info_new gives null when no desktop file of that ID is found; the application then
// keeps its ID with no localized name. The reference is dropped once the name is copied.
RunningApplication DesktopActivityProbes::applicationForID(const std::string& desktopID, pid_t pid) {
    RunningApplication application{pid, desktopID, std::nullopt};
    GDesktopAppInfo* info = g_desktop_app_info_new((desktopID + ".desktop").c_str());
    if (info) {
        if (const char* name = g_app_info_get_display_name(G_APP_INFO(info)))
            application.localizedName = name;
        g_object_unref(info);
    }
    return application;
}

std::optional<std::string> DesktopActivityProbes::desktopIDFromUnit(std::string unit) {
    // rfind from position 0 only tests for the prefix.
    if (unit.rfind("app-", 0) != 0)
        return std::nullopt;
    unit.erase(0, 4);
    // Only scopes must end in a hex suffix; a service without "@" keeps its whole name.
    bool scope = false;
    if (unit.ends_with(".scope")) {
        unit.erase(unit.size() - 6);
        scope = true;
    } else if (unit.ends_with(".service")) {
        unit.erase(unit.size() - 8);
    } else {
        return std::nullopt;
    }
    if (const std::size_t at = unit.find('@'); at != std::string::npos) {
        unit.erase(at);
    } else if (scope) {
        // A scope ends in "-<random>".
        const std::size_t dash = unit.rfind('-');
        // A scope with no dash, or whose last dash part is not all hex, is refused:
        // "app-gnome-foo-4711.scope" drops "-4711", while "app-foo-bar.scope" gives none because
        // "bar" holds an "r".
        if (dash == std::string::npos || !allHex(std::string_view(unit).substr(dash + 1)))
            return std::nullopt;
        unit.erase(dash);
    }
    // "<launcher>-<ID>": launchers have no dots, desktop IDs mostly do.
    static const char* const launchers[] = {"gnome-", "kde-", "flatpak-", "snap-", "dbus-", "xfce-", "cinnamon-"};
    // Only the first matching launcher prefix is removed, and only when something follows it, so a
    // bare "gnome-" stays as the ID.
    for (const char* launcher : launchers) {
        if (unit.rfind(launcher, 0) == 0 && unit.size() > std::strlen(launcher)) {
            unit.erase(0, std::strlen(launcher));
            break;
        }
    }
    // systemd escapes "-" inside the ID as "\x2d".
    std::string id;
    for (std::size_t at = 0; at < unit.size(); ++at) {
        // "\x" followed by two hex digits becomes one byte, and the loop skips the three extra
        // characters: "foo\x2dbar" gives "foo-bar"; a "\x" without two hex digits is copied as it
        // stands.
        if (unit.compare(at, 2, "\\x") == 0 && at + 3 < unit.size() && allHex(std::string_view(unit).substr(at + 2, 2))) {
            id += static_cast<char>(std::stoi(unit.substr(at + 2, 2), nullptr, 16));
            at += 3;
        } else {
            id += unit[at];
        }
    }
    return id.empty() ? std::nullopt : std::optional(id);
}

std::optional<std::string> DesktopActivityProbes::desktopIDOfProcess(const std::filesystem::path& procRoot,
                                                                     pid_t pid) {
    const std::filesystem::path process = procRoot / std::to_string(pid);
    // environ holds NUL-separated NAME=value entries; the last may lack its NUL, which end = size
    // covers.
    if (std::optional<std::string> environment = readSmallFile(process / "environ")) {
        std::size_t start = 0;
        while (start < environment->size()) {
            std::size_t end = environment->find('\0', start);
            if (end == std::string::npos)
                end = environment->size();
            const std::string_view entry(environment->data() + start, end - start);
            constexpr std::string_view key = "GIO_LAUNCHED_DESKTOP_FILE=";
            if (entry.starts_with(key)) {
                // Only the file name of the variable's path is kept and ".desktop" is cut, so a
                // path ending in "org.gnome.Totem.desktop" gives "org.gnome.Totem"; an empty
                // result moves on to the next entry.
                const std::string id = stripDesktopSuffix(std::filesystem::path(entry.substr(key.size())).filename());
                if (!id.empty())
                    return id;
            }
            start = end + 1;
        }
    }
    // Reached when environ cannot be read or names no desktop file.
    if (std::optional<std::string> groups = readSmallFile(process / "cgroup")) {
        std::istringstream lines(*groups);
        std::string line;
        while (std::getline(lines, line)) {
            // The text after the last colon is the cgroup path, and its last component is the
            // unit; a line with no colon makes npos + 1 wrap to 0, so the whole line is used. The
            // first line naming an application unit wins.
            const std::string unit = std::filesystem::path(line.substr(line.rfind(':') + 1)).filename();
            if (std::optional<std::string> id = desktopIDFromUnit(unit))
                return id;
        }
    }
    return std::nullopt;
}

std::optional<RunningApplication> DesktopActivityProbes::application(pid_t pid) const {
    return applicationOfProcess(procRoot_, pid);
}

std::optional<std::vector<DisplayInhibitor>> DesktopActivityProbes::screenSaverInhibitors() const {
    // Not watching gives none, which is distinct from an empty list of holders.
    if (!screenSaver_->watching())
        return std::nullopt;
    std::vector<DisplayInhibitor> holders;
    for (const ScreenSaverInhibitions::Holder& taken : screenSaver_->holders()) {
        // The process was asked for when its Inhibit was seen: a question
        // never waits on the bus or on the programs holding inhibitions.
        DisplayInhibitor holder;
        // holderOfProcess supplies the application and the process name; the name carried by the
        // Inhibit call is used only when no process name could be read.
        if (taken.pid)
            holder = holderOfProcess(procRoot_, *taken.pid);
        if (!holder.processName && !taken.applicationName.empty())
            holder.processName = taken.applicationName;
        holders.push_back(std::move(holder));
    }
    return holders;
}

void DesktopActivityProbes::displayInhibitors(InhibitorsAnswer done) {
    // The reading is shared so the callbacks can keep it alive; this method returns before any
    // answer goes out.
    auto reading = std::make_shared<InhibitorReading>(procRoot_, buses_, busCallLimit_, std::move(done));
    // logind is asked on the system bus and the session manager on the session bus; both calls are
    // in flight together.
    reading->ask(buses_->system(),
                 QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("ListInhibitors")),
                 readLogind);
    reading->ask(buses_->session(),
                 QDBusMessage::createMethodCall(sessionManagerService, QStringLiteral("/org/gnome/SessionManager"),
                                                sessionManagerService, QStringLiteral("GetInhibitors")),
                 readSessionManager);
    // The screen saver watch is read locally, with no bus call.
    reading->screenSaver = screenSaverInhibitors();
    // Releases the count of 1 that stood for this setup; if both calls have already settled, as
    // with disconnected buses, the answer goes out here on the caller's stack.
    reading->settle();
}

std::optional<RunningApplication> DesktopActivityProbes::frontApplication() {
    // A fresh connection for this question; it closes when x goes out of scope at any return.
    XConnection x;
    if (!x.ready())
        return std::nullopt;
    xcb_window_t active = XCB_WINDOW_NONE;
    // Reads _NET_ACTIVE_WINDOW for screen 0; a failed reply or no active window gives none.
    if (!xcb_ewmh_get_active_window_reply(x.ewmh(), xcb_ewmh_get_active_window(x.ewmh(), 0), &active, nullptr) ||
        active == XCB_WINDOW_NONE)
        return std::nullopt;
    const std::optional<pid_t> pid = x.pidOf(active);
    if (!pid)
        return std::nullopt;
    // The process's own desktop ID is preferred over the window class.
    if (std::optional<RunningApplication> found = application(*pid))
        return found;
    // A program started otherwise: its window class, when a desktop file of
    // that name exists.
    if (std::optional<std::string> windowClass = x.windowClass(active)) {
        // The class as given is tried first, then in ASCII lowercase: "Google-chrome" is tried as
        // "Google-chrome.desktop", then as "google-chrome.desktop"; the first desktop file found
        // wins.
        for (std::string candidate : {*windowClass, [&] {
                 std::string lower = *windowClass;
                 for (char& c : lower)
                     c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                 return lower;
             }()}) {
            // This lookup only tests that the desktop file exists; applicationForID looks it up
            // again for the display name.
            GDesktopAppInfo* info = g_desktop_app_info_new((candidate + ".desktop").c_str());
            if (info) {
                g_object_unref(info);
                return applicationForID(candidate, *pid);
            }
        }
    }
    // Still an answer: the pid alone, with no ID and no name.
    return RunningApplication{*pid, std::nullopt, std::nullopt};
}

std::optional<std::vector<ScreenSize>> DesktopActivityProbes::windowSizes(pid_t pid) {
    XConnection x;
    if (!x.ready())
        return std::nullopt;
    xcb_ewmh_get_windows_reply_t clients{};
    // _NET_CLIENT_LIST for screen 0; a failed reply gives none, while a process with no viewable
    // windows gives an empty list.
    if (!xcb_ewmh_get_client_list_reply(x.ewmh(), xcb_ewmh_get_client_list(x.ewmh(), 0), &clients, nullptr))
        return std::nullopt;
    std::vector<ScreenSize> sizes;
    for (uint32_t i = 0; i < clients.windows_len; ++i) {
        const xcb_window_t window = clients.windows[i];
        // An empty optional compares unequal to any pid, so windows without _NET_WM_PID are
        // skipped.
        if (x.pidOf(window) != pid)
            continue;
        if (std::optional<ScreenSize> size = x.viewableSize(window))
            sizes.push_back(*size);
    }
    // Frees the window list that the client-list reply filled in.
    xcb_ewmh_get_windows_reply_wipe(&clients);
    return sizes;
}

std::vector<ScreenSize> DesktopActivityProbes::screenSizes() {
    XConnection x;
    std::vector<ScreenSize> sizes;
    // Without a connection the list is empty; ready() is not checked because no EWMH call is made
    // here.
    if (xcb_connection_has_error(x.connection()))
        return sizes;
    // One X screen usually spans every monitor; a window filling one of
    // them is full screen.
    std::vector<xcb_screen_t*> screens;
    // Screens are collected first so their count is known before Xinerama is chosen.
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x.connection())); it.rem;
         xcb_screen_next(&it))
        screens.push_back(it.data);
    std::optional<std::vector<ScreenSize>> heads;
    for (xcb_screen_t* screen : screens) {
        if (std::optional<std::vector<ScreenSize>> monitors = randrMonitors(x.connection(), screen->root)) {
            sizes.insert(sizes.end(), monitors->begin(), monitors->end());
        } else if (screens.size() == 1 && (heads = xineramaHeads(x.connection()))) {
            sizes.insert(sizes.end(), heads->begin(), heads->end());
        } else {
            // Otherwise the whole X screen counts as one monitor.
            sizes.push_back(
                {static_cast<double>(screen->width_in_pixels), static_cast<double>(screen->height_in_pixels)});
        }
    }
    return sizes;
}

} // namespace tallowick
