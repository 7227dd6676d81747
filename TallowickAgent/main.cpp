// TallowickAgent: one per graphical session ("--loginwindow" at the login
// window). It has no window of its own until the daemon asks it to present
// something, and runs until the session manager stops it.

#include "TallowickAgent/AgentDelegate.hpp"
#include "TallowickAgent/BannerDBusNotifications.hpp"
#include "TallowickAgent/DesktopActivityProbes.hpp"
#include "TallowickAgent/DialogRunPresenter.hpp"
#include "TallowickAgent/LinuxDesktop.hpp"
#include "TallowickAgent/SessionDiscovery.hpp"
#include "TallowickAgent/SessionEventsDesktop.hpp"
#include "TallowickAgent/SessionLock.hpp"
#include "TallowickAgent/UserScriptFolder.hpp"
#include "TallowickKit/System/Identity.hpp"
#include "TallowickUI/Model/QtMainLoop.hpp"
#include "TallowickUI/Toolkit/Appearance.hpp"
#include "TallowickUI/Toolkit/DesktopAccessibility.hpp"
#include "TallowickUI/Toolkit/ViewToolkit.hpp"

#include <QGuiApplication>
#include <QTimer>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Waits until no other agent serves this session (see SessionLock.hpp); the
// lock is held for the life of the process. Before the toolkit starts, so a
// waiting agent holds no display connection and little memory.
tallowick::UniqueFd serveThisSessionAlone(tallowick::SessionKind kind) {
    using namespace tallowick;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/')
        return {};
    std::optional<std::string> sessionID;
    if (const std::optional<SeatSession> session = agentLoginSession())
        sessionID = session->id;
    std::optional<std::string> display;
    if (const char* x11 = std::getenv("DISPLAY"); x11 && *x11)
        display = x11;
    else if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
        display = std::string("wayland-") + wayland;
    const std::optional<std::string> name = SessionLock::fileName(kind, sessionID, display);
    if (!name)
        return {};
    std::filesystem::path folder;
    try {
        folder = UserScriptFolder::ensure(std::filesystem::path(runtime));
    } catch (const std::exception&) {
        return {};
    }
    return SessionLock::wait(folder, *name, [&](pid_t holder) {
        std::fprintf(stderr, "TallowickAgent: another agent (pid %d) serves %s; this one takes over when it ends\n",
                     static_cast<int>(holder), (sessionID ? "session " + *sessionID : "display " + *display).c_str());
    });
}

} // namespace

int main(int argc, char** argv) {
    using namespace tallowick;
    SessionKind session = SessionKind::aqua;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--loginwindow") == 0)
            session = SessionKind::loginwindow;
    }
    const UniqueFd sessionLock = serveThisSessionAlone(session);
    // A block of 128 KiB or more (a long dialog's text as it arrives and is
    // read, its copies) is mapped apart and given back as it is freed, and
    // a thread's heap gives back what is free at its top beyond 128 KiB.
    // By default glibc raises both bounds to the largest block freed so
    // far, so that after one dialog of 16 MB its transport thread's heap
    // would keep that much for the rest of the session (malloc_trim gives
    // back only the main heap's top).
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    // Windows need positioning and keep-above, which only X11 allows: X11
    // wherever there is an X display, else the session's Wayland display
    // (and X11, to wait for, with neither).
    if (!ViewToolkit::choosePlatform())
        qputenv("QT_QPA_PLATFORM", "xcb");
    ViewToolkit::prepareProcess();
    QGuiApplication application(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // Its windows are Tallowick's to the desktop: the top bar and the task
    // switchers find the status app's desktop file by the windows' class
    // (WM_CLASS, the file's StartupWMClass) or, on Wayland, their app_id,
    // and show its name and icon.
    QGuiApplication::setApplicationName(QStringLiteral("Tallowick"));
    QGuiApplication::setDesktopFileName(
        QString::fromUtf8(Identity::appBundleID.data(), static_cast<qsizetype>(Identity::appBundleID.size())));
    // The agent runs for the whole session: accessibility follows the
    // desktop, so a screen reader started after login finds its dialogs.
    DesktopAccessibility::follow();
    // The desktop's appearance is asked for now, without waiting, so that
    // the first dialog is drawn in it.
    if (!Appearance::overridden())
        AppearanceWatcher::forSessionBus();

    auto loop = std::make_shared<QtMainLoop>();
    auto buses = std::make_shared<DesktopBuses>();
    AgentSurroundings surroundings;
    surroundings.loop = loop;
    surroundings.link = std::make_shared<DaemonLink>(loop);
    surroundings.probes = std::make_shared<DesktopActivityProbes>(buses);
    surroundings.desktop = std::make_shared<LinuxDesktop>(buses);
    surroundings.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
        QTimer::singleShot(delay, Qt::PreciseTimer, qApp, std::move(task));
    };
    // The dialog UI is made with the first dialog and released again after
    // the last.
    auto windows = std::make_shared<DialogRunPresenter>(surroundings.after);
    surroundings.presenter = windows;
    // Banners belong to user sessions; the login window shows none. A
    // clicked banner goes on as a window.
    if (session == SessionKind::aqua) {
        auto banners =
            BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses), loop, std::nullopt, windows);
        surroundings.banners = banners;
        surroundings.notificationsAuthorized = [banners](std::function<void(bool)> done) {
            banners->isAuthorized(std::move(done));
        };
        surroundings.sessionEvents = std::make_shared<DesktopSessionEvents>(buses, loop);
    }
    auto delegate = AgentDelegate::create(session, std::move(surroundings));
    delegate->applicationDidFinishLaunching();
    return application.exec();
}
