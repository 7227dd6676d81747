/*
 * Carries out button actions on a Linux desktop with GLib, GIO, Qt D-Bus and Qt's clipboard.
 * openURL sends settings links to openSettings, which tries the programs from settingsPrograms in
 * order and starts the first one found in PATH; every other URL goes to GIO's default handler.
 * launchApplication starts an executable directly, or turns a desktop file's Exec line into
 * arguments with execArguments; both routes start the process through spawn, with no shell.
 * requestSessionEnd asks the GNOME session manager on the session bus and falls back to logind on
 * the system bus when that manager is absent; shutdownNow goes to logind directly.
 */
#include "TallowickAgent/LinuxDesktop.hpp"

#include "TallowickKit/Model/SettingsPane.hpp"

#include <QClipboard>
#include <QGuiApplication>

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <map>
#include <stdexcept>

namespace tallowick {

namespace {

// Frees a GError when it goes.
struct GErrorHolder {
    // Filled by GLib calls through `&error.error`; it stays null when nothing failed.
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error)
            g_error_free(error);
    }
    // Gives "unknown error" when no error was set or it carries no message, so a failure always
    // has some text.
    std::string message() const { return error && error->message ? error->message : "unknown error"; }
};

// Owns one reference to a GObject and drops it when it goes; a null object is allowed and ignored.
template <class T>
struct GObjectHolder {
    T* object = nullptr;
    explicit GObjectHolder(T* o) : object(o) {}
    ~GObjectHolder() {
        if (object)
            g_object_unref(object);
    }
    // A copy would unref the same object twice.
    GObjectHolder(const GObjectHolder&) = delete;
    GObjectHolder& operator=(const GObjectHolder&) = delete;
};

// Starts argv[0] (looked up in PATH when `searchPath`) without a shell and
// without waiting; the error text when it cannot start.
std::optional<std::string> spawn(const std::vector<std::string>& arguments, bool searchPath) {
    if (arguments.empty())
        return "nothing to run";
    // These pointers borrow from `arguments`, which lives until the call below returns; the vector
    // ends with nullptr, as GLib's argv does.
    std::vector<gchar*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<gchar*>(argument.c_str()));
    argv.push_back(nullptr);
    GErrorHolder error;
    // DO_NOT_REAP_CHILD keeps the pid valid for the child watch below, which then closes it; stdin
    // comes from /dev/null.
    const GSpawnFlags flags = static_cast<GSpawnFlags>(
        (searchPath ? G_SPAWN_SEARCH_PATH : 0) | G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD);
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid, &error.error))
        return error.message();
    // Reaped by GLib's child watch whenever a GLib loop runs, else by the
    // kernel once the agent ends; a watch keeps no zombie around meanwhile.
    g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
    return std::nullopt;
}

// The settings panes' counterparts: GNOME's control-centre panels and
// KDE's modules.
struct PanePrograms {
    const char* gnomePanel;
    const char* kdeModule;
};

// Pane name to its GNOME panel and KDE module; an empty string means that desktop has no
// counterpart. The all-empty "softwareupdate" and "storage" entries, and "general" with no GNOME
// panel, get programs of their own in settingsPrograms.
const std::map<std::string, PanePrograms>& paneTable() {
    static const std::map<std::string, PanePrograms> table = {
        {"general", {"", "kcm_about-distro"}},
        {"about", {"info-overview", "kcm_about-distro"}},
        {"network", {"network", "kcm_networkmanagement"}},
        {"wifi", {"wifi", "kcm_networkmanagement"}},
        {"bluetooth", {"bluetooth", "kcm_bluetooth"}},
        {"vpn", {"network", "kcm_networkmanagement"}},
        {"notifications", {"notifications", "kcm_notifications"}},
        {"focus", {"notifications", "kcm_notifications"}},
        {"privacy", {"privacy", ""}},
        {"privacy.location", {"location", ""}},
        {"privacy.camera", {"camera", ""}},
        {"privacy.microphone", {"microphone", ""}},
        {"users", {"user-accounts", "kcm_users"}},
        {"battery", {"power", "kcm_powerdevilprofilesconfig"}},
        {"displays", {"display", "kcm_kscreen"}},
        {"lockscreen", {"screen", "kcm_screenlocker"}},
        {"datetime", {"datetime", "kcm_clock"}},
        {"sharing", {"sharing", ""}},
        {"printers", {"printers", "kcm_printer_manager"}},
        {"keyboard", {"keyboard", "kcm_keyboard"}},
        {"desktopdock", {"background", "kcm_wallpaper"}},
        {"internetaccounts", {"online-accounts", "kcm_kaccounts"}},
        {"softwareupdate", {"", ""}},
        {"storage", {"", ""}},
    };
    return table;
}

// Restarting and shutting down may wait for the user to answer a question of
// the system's (polkit's password), and the session manager for its own
// dialog: the answer is awaited this long.
constexpr int sessionEndTimeoutMs = 15 * 60 * 1000;

// Restart, shut down or end the session through logind (polkit decides and
// may ask the user).
void endThroughLogind(const std::shared_ptr<DesktopBuses>& buses, SessionEndRequest request,
                      std::function<void(std::optional<std::string>)> done) {
    const QString service = QStringLiteral("org.freedesktop.login1");
    QDBusMessage message;
    // Logging out terminates the caller's own session, "session/auto", without asking, for logout
    // and logoutNow alike.
    if (request == SessionEndRequest::logout || request == SessionEndRequest::logoutNow) {
        message = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/login1/session/auto"),
                                                 QStringLiteral("org.freedesktop.login1.Session"),
                                                 QStringLiteral("Terminate"));
    } else {
        const bool restart = request == SessionEndRequest::restart;
        // Only restart maps to Reboot; shutdown and shutdownNow both reach PowerOff.
        message = QDBusMessage::createMethodCall(service, QStringLiteral("/org/freedesktop/login1"),
                                                 QStringLiteral("org.freedesktop.login1.Manager"),
                                                 restart ? QStringLiteral("Reboot") : QStringLiteral("PowerOff"));
        // Interactive: polkit may ask the user.
        message << true;
    }
    // The call runs on the system bus with the long timeout. An error reply becomes its described
    // text; any other reply means success.
    DesktopBuses::callAsync(buses->system(), message, sessionEndTimeoutMs,
                            [done = std::move(done)](const QDBusMessage& reply) {
                                if (reply.type() == QDBusMessage::ErrorMessage)
                                    done(DesktopBuses::describe(reply));
                                else
                                    done(std::nullopt);
                            });
}

} // namespace

LinuxDesktop::LinuxDesktop(std::shared_ptr<DesktopBuses> buses) : buses_(std::move(buses)) {}

// Finds the pane whose link equals `link` and that also has a table entry. For example, "about"
// gives {"gnome-control-center","info-overview"} then {"systemsettings","kcm_about-distro"};
// "general" gives a bare {"gnome-control-center"} then its KDE module; "storage" gives only
// {"baobab"}.
std::vector<std::vector<std::string>> LinuxDesktop::settingsPrograms(const std::string& link) {
    std::optional<std::string> pane;
    for (const auto& [name, known] : SettingsPane::known()) {
        if (known == link && paneTable().contains(name)) {
            pane = name;
            break;
        }
    }
    std::vector<std::vector<std::string>> programs;
    if (!pane)
        return programs;
    const PanePrograms& entry = paneTable().at(*pane);
    if (*pane == "softwareupdate")
        programs.push_back({"gnome-software", "--mode=updates"});
    if (*pane == "storage")
        programs.push_back({"baobab"});
    // Tests for a non-empty C string, not for null.
    if (*entry.gnomePanel)
        programs.push_back({"gnome-control-center", entry.gnomePanel});
    else if (*pane == "general")
        programs.push_back({"gnome-control-center"});
    if (*entry.kdeModule)
        programs.push_back({"systemsettings", entry.kdeModule});
    return programs;
}

// Only programs that are missing from PATH are skipped. The first one found is started, and its
// result is final: a failed start returns false without trying the next.
bool LinuxDesktop::openSettings(const std::string& link) {
    for (const std::vector<std::string>& argv : settingsPrograms(link)) {
        gchar* found = g_find_program_in_path(argv.front().c_str());
        if (!found)
            continue;
        std::vector<std::string> resolved = argv;
        // The absolute path replaces the name, so spawn needs no PATH search; `found` is freed
        // right after the copy.
        resolved.front() = found;
        g_free(found);
        return !spawn(resolved, false);
    }
    return false;
}

bool LinuxDesktop::openURL(const std::string& url) {
    // rfind at position 0 is a prefix test: only links starting with the settings scheme go to
    // openSettings.
    if (url.rfind(SettingsPane::linkScheme, 0) == 0)
        return openSettings(url);
    GErrorHolder error;
    // True only when a handler took it; a missing handler is an error here,
    // unlike xdg-open, which only says that it started.
    return g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error.error);
}

// A missing ".desktop" suffix is appended, so "firefox" and "firefox.desktop" both look up
// "firefox.desktop". Gives none when GIO knows no such application or reports no file for it.
std::optional<std::string> LinuxDesktop::applicationForID(const std::string& desktopID) {
    const std::string file = desktopID.ends_with(".desktop") ? desktopID : desktopID + ".desktop";
    GObjectHolder<GDesktopAppInfo> info(g_desktop_app_info_new(file.c_str()));
    if (!info.object)
        return std::nullopt;
    const char* path = g_desktop_app_info_get_filename(info.object);
    return path ? std::optional<std::string>(path) : std::nullopt;
}

// Example: Exec `app --open %U "50%%"` with extra {"-v"} parses to app, --open, %U, 50%%. "%U" was
// only a field code and is omitted, and "50%%" becomes "50%", giving {"app","--open","50%","-v"}.
// A mixed argument such as "--file=%f" keeps "--file=".
std::vector<std::string> LinuxDesktop::execArguments(const std::string& exec, const std::vector<std::string>& extra) {
    gint count = 0;
    gchar** parsed = nullptr;
    GErrorHolder error;
    if (!g_shell_parse_argv(exec.c_str(), &count, &parsed, &error.error))
        throw std::runtime_error(error.message());
    std::vector<std::string> arguments;
    for (gint i = 0; i < count; ++i) {
        std::string argument = parsed[i];
        std::string kept;
        bool dropped = false;
        for (std::size_t at = 0; at < argument.size(); ++at) {
            // A '%' that ends an argument has no code after it and is kept as it is.
            if (argument[at] != '%' || at + 1 == argument.size()) {
                kept += argument[at];
                continue;
            }
            const char code = argument[++at];
            if (code == '%')
                kept += '%';
            else
                dropped = true;  // %f %F %u %U %i %c %k and the deprecated ones
        }
        // An argument that was only a field code goes away entirely.
        if (!(dropped && kept.empty()))
            arguments.push_back(kept);
    }
    g_strfreev(parsed);
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
}

std::optional<std::string> LinuxDesktop::launchApplication(const std::string& path,
                                                           const std::vector<std::string>& arguments) {
    // Anything not ending in ".desktop" is run as given, with no PATH search, and the extra
    // arguments follow it.
    if (!path.ends_with(".desktop"))
        return spawn([&] {
            std::vector<std::string> argv{path};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            return argv;
        }(), false);
    GObjectHolder<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(path.c_str()));
    if (!info.object)
        return "not a desktop file";
    // The command line from the desktop file's Exec key; an entry without one cannot be started.
    const char* exec = g_app_info_get_commandline(G_APP_INFO(info.object));
    if (!exec)
        return "the desktop file has no Exec line";
    try {
        // PATH is searched here because an Exec line may name its program without a directory; a
        // parse failure in execArguments comes back as its message.
        return spawn(execArguments(exec, arguments), true);
    } catch (const std::runtime_error& error) {
        return std::string(error.what());
    }
}

void LinuxDesktop::requestSessionEnd(SessionEndRequest request,
                                     std::function<void(std::optional<std::string> failure)> done) {
    // Shutting down without asking is logind's; the session manager always asks.
    if (request == SessionEndRequest::shutdownNow) {
        endThroughLogind(buses_, request, std::move(done));
        return;
    }
    QString method;
    QVariantList arguments;
    // Maps each request to a session-manager method. Logout takes a mode: 0 for the asking logout
    // and 1 for logoutNow. Reboot and Shutdown take no arguments and leave the asking to the
    // session manager.
    switch (request) {
    case SessionEndRequest::restart:
        method = QStringLiteral("Reboot");
        break;
    case SessionEndRequest::logout:
        method = QStringLiteral("Logout");
        arguments << QVariant::fromValue(0u);
        break;
    case SessionEndRequest::logoutNow:
        method = QStringLiteral("Logout");
        arguments << QVariant::fromValue(1u);
        break;
    case SessionEndRequest::shutdown:
    case SessionEndRequest::shutdownNow:
        method = QStringLiteral("Shutdown");
        break;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.SessionManager"), QStringLiteral("/org/gnome/SessionManager"),
        QStringLiteral("org.gnome.SessionManager"), method);
    message.setArguments(arguments);
    DesktopBuses::callAsync(buses_->session(), message, sessionEndTimeoutMs,
                            [buses = buses_, request, done = std::move(done)](const QDBusMessage& reply) {
                                if (reply.type() != QDBusMessage::ErrorMessage) {
                                    done(std::nullopt);
                                    return;
                                }
                                // No session manager on this desktop: logind does it.
                                const QString name = reply.errorName();
                                // Only these errors mean that no session manager took the call.
                                // Any other error, such as the user declining, is reported as a
                                // failure rather than passed on to logind.
                                if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                                    name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
                                    name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")) {
                                    endThroughLogind(buses, request, done);
                                    return;
                                }
                                done(DesktopBuses::describe(reply));
                            });
}

// The call does nothing when no clipboard is available.
void LinuxDesktop::copyToClipboard(const std::string& text) {
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

} // namespace tallowick
