// What a person sees of a desktop that is slow at login: the agent's parts
// wired as main.cpp wires them, on private session and system buses with the
// tests' fakes (tests/Support/fakes/dbus_fake.py). Two cases, each in a
// process of its own:
//
//   portal  the appearance portal answers every Read 3 s after it came, and
//           says dark. A window dialog is shown as the agent starts, another
//           10 s later; each window is grabbed and its mean brightness read
//           (light or dark), the first at 1 s and at 5 s, the second at 11 s.
//   hello   the notification server owns its name and never answers (the
//           hello waits for its capabilities, 2 s at most). The real daemon
//           (the tests' harness: development mode, a mount namespace of its
//           own, a console session of this user) runs a workflow on unlock;
//           the screen is unlocked as soon as the agent has connected (the
//           moment the server receives its question). Reported: when the
//           daemon registered the agent, and whether it fired the unlock.
//
// Needs root (the daemon harness) and the daemon built:
//
//     cmake --build build/dev --target tallowickd bench_agent_core_slow_desktop
//     build/dev/bench/bench_agent_core_slow_desktop            # both cases
//     build/dev/bench/bench_agent_core_slow_desktop portal     # one case
//
// Figures: bench/agent_core_slow_desktop.md.

#include "TallowickAgent/AgentDelegate.hpp"
#include "TallowickAgent/BannerDBusNotifications.hpp"
#include "TallowickAgent/DesktopActivityProbes.hpp"
#include "TallowickAgent/DialogRunPresenter.hpp"
#include "TallowickAgent/LinuxDesktop.hpp"
#include "TallowickAgent/SessionEventsDesktop.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickUI/Model/QtMainLoop.hpp"
#include "TallowickUI/Toolkit/Appearance.hpp"

#include "AgentCoreBench.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/DaemonHarness.hpp"
#include "Support/FakeDBusService.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/SessionEventFakes.hpp"
#include "Support/TempDirectory.hpp"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace tallowick;
using namespace std::chrono_literals;

using bench::runUntil;

// Runs the event loop until `elapsed` has reached `moment`.
void runUntilMoment(const QElapsedTimer& elapsed, std::chrono::milliseconds moment) {
    const qint64 left = moment.count() - elapsed.elapsed();
    if (left > 0)
        runUntil([] { return false; }, std::chrono::milliseconds(left));
}

Dialog windowDialog(const std::string& id) {
    Dialog dialog(id, LocalizedText(id));
    dialog.message = LocalizedText("Light or dark?");
    dialog.buttons.push_back(DialogButton("ok", LocalizedText("OK"), DialogButtonRole::primary));
    return dialog;
}

// The agent as main.cpp wires it, on the given buses; `socket`: the
// daemon's (none: no daemon listens).
struct Agent {
    Agent(const test::PrivateBus& session, const test::PrivateBus& system, const std::filesystem::path& folder,
          const std::filesystem::path& socket) {
        auto buses = std::make_shared<DesktopBuses>(session.address(), system.address());
        AgentSurroundings surroundings;
        surroundings.loop = loop;
        surroundings.link = std::make_shared<DaemonLink>(loop, DaemonLink::Target{socket.string(), std::nullopt});
        surroundings.probes = std::make_shared<DesktopActivityProbes>(
            buses, "/proc", std::make_shared<ScreenSaverInhibitions>(session.address()));
        surroundings.desktop = std::make_shared<LinuxDesktop>(buses);
        auto banners = BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses), loop, folder);
        surroundings.banners = banners;
        surroundings.notificationsAuthorized = [banners](std::function<void(bool)> done) {
            banners->isAuthorized(std::move(done));
        };
        surroundings.sessionEvents = std::make_shared<DesktopSessionEvents>(buses, loop);
        surroundings.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
            QTimer::singleShot(delay, Qt::PreciseTimer, qApp, std::move(task));
        };
        surroundings.presenter = std::make_shared<DialogRunPresenter>(surroundings.after);
        surroundings.scriptFolder = folder;
        delegate = AgentDelegate::create(SessionKind::aqua, std::move(surroundings));
    }

    void present(const std::string& runID, Dialog dialog) {
        PresentRequest request;
        request.run.id = runID;
        request.run.dialog = std::move(dialog);
        delegate->handle(AgentRequest::Present{request}, [](AgentResponse) {});
    }

    std::shared_ptr<QtMainLoop> loop = std::make_shared<QtMainLoop>();
    std::shared_ptr<AgentDelegate> delegate;
};

// "light" or "dark": the mean brightness of the visible window titled
// `title`, grabbed as drawn.
std::string lookOf(const QString& title) {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        if (!quick || !quick->isVisible() || quick->title() != title)
            continue;
        const QImage image = quick->grabWindow();
        if (image.isNull())
            return "not drawn";
        double sum = 0;
        int count = 0;
        for (int y = 0; y < image.height(); y += 4) {
            for (int x = 0; x < image.width(); x += 4) {
                sum += qGray(image.pixel(x, y));
                ++count;
            }
        }
        return count && sum / count > 128 ? "light" : "dark";
    }
    return "no window";
}

// Answers every held Read of the portal 3 s after it came, with dark for
// the colour scheme and "animations on" for the other setting.
class LatePortal {
public:
    explicit LatePortal(test::FakeDBusService& portal) : portal_(portal) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        clock_.start();
        timer_.start();
    }

private:
    void tick() {
        const std::vector<test::FakeCall> calls = portal_.calls("Read");
        while (seen_.size() < calls.size()) {
            seen_.push_back({clock_.elapsed() + 3000, calls[seen_.size()].args.find("color-scheme") != std::string::npos});
        }
        // Held calls are answered oldest first.
        while (answered_ < seen_.size() && seen_[answered_].first <= clock_.elapsed()) {
            const std::string value = seen_[answered_].second ? R"({"$v": ["u", 1]})" : R"({"$v": ["b", true]})";
            portal_.release(key, R"({"signature": "v", "reply": [{"$v": ["v", )" + value + "]}]}");
            ++answered_;
        }
    }

    static constexpr const char* key = "/org/freedesktop/portal/desktop org.freedesktop.portal.Settings.Read";
    test::FakeDBusService& portal_;
    QTimer timer_;
    QElapsedTimer clock_;
    std::vector<std::pair<qint64, bool>> seen_;  // when to answer, and whether it asks for the colour scheme
    std::size_t answered_ = 0;
};

std::string portalCase() {
    test::TempDirectory folder{"tallowick-slow-desktop"};
    test::PrivateBus session;
    test::PrivateBus system;
    // The dialog UI asks the process's session bus for the appearance.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
    ::unsetenv("TALLOWICK_APPEARANCE");
    test::FakeDBusService portal(session.address(), R"({"names": ["org.freedesktop.portal.Desktop"],
        "methods": {"/org/freedesktop/portal/desktop org.freedesktop.portal.Settings.Read": {"hold": true}}})");
    if (!portal.ok())
        return "the portal did not start: " + portal.failure();
    LatePortal late(portal);
    Agent agent(session, system, folder.path(), folder / "no-daemon.sock");
    QElapsedTimer elapsed;
    elapsed.start();
    // As main.cpp does at start-up.
    AppearanceWatcher::forSessionBus();
    agent.present("run-1", windowDialog("First"));
    std::ostringstream out;
    runUntilMoment(elapsed, 1s);
    out << "first dialog: " << lookOf("First") << " at 1 s, ";
    runUntilMoment(elapsed, 5s);
    out << lookOf("First") << " at 5 s; ";
    runUntilMoment(elapsed, 10s);
    agent.present("run-2", windowDialog("Second"));
    runUntilMoment(elapsed, 11s);
    out << "dialog shown at 10 s: " << lookOf("Second") << " at 11 s; portal asked " << portal.calls("Read").size()
        << " times";
    return out.str();
}

std::string helloCase() {
    if (!test::DaemonHarness::available())
        return "needs root and unshare";
    test::TempDirectory folder{"tallowick-slow-desktop"};
    test::PrivateBus session;
    test::PrivateBus system;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
    ::setenv("TALLOWICK_APPEARANCE", "light", 1);
    test::FakeDBusService notifications(session.address(),
                                        R"({"names": ["org.freedesktop.Notifications"], "silent": true})");
    test::FakeDBusService logind(system.address(), test::fakeLogindDescription(true));
    if (!notifications.ok() || !logind.ok())
        return "the fakes did not start";
    test::DaemonHarness daemon{
        test::DaemonHarnessOptions{.console = test::ConsoleSession{"2", ::getuid(), "user"}}};
    daemon.writePreferences("com.copperfen.Tallowick.plist",
                            toPlist(parseJSON(R"({"Settings": {"LogLevel": "debug", "LoginGracePeriodSeconds": 0},
                                "Dialogs": [{"ID": "unlocked", "Title": "Unlocked", "Priority": "critical"}],
                                "Workflows": [{"ID": "u", "DialogID": "unlocked", "Triggers": ["unlock"]}]})"),
                                    PlistFormat::xml));
    daemon.start();
    Agent agent(session, system, folder.path(), daemon.socketPath());
    QElapsedTimer elapsed;
    elapsed.start();
    agent.delegate->applicationDidFinishLaunching();
    std::optional<qint64> asked, unlocked, registered;
    runUntil(
        [&] {
            if (!asked && !notifications.calls("GetCapabilities").empty()) {
                asked = elapsed.elapsed();
                logind.setProperty(test::fakeSessionPath, "org.freedesktop.login1.Session", "LockedHint", "false");
                unlocked = elapsed.elapsed();
            }
            if (!registered && daemon.countLog("Agent connected") > 0)
                registered = elapsed.elapsed();
            return registered.has_value();
        },
        20s);
    // Whatever the unlock starts has had its time.
    runUntilMoment(elapsed, std::chrono::milliseconds(elapsed.elapsed() + 3000));
    std::ostringstream out;
    out << "connected and unlocked at " << (unlocked ? std::to_string(*unlocked) + " ms" : "never")
        << "; daemon registered the agent at " << (registered ? std::to_string(*registered) + " ms" : "never")
        << "; daemon fired the unlock: " << (daemon.countLog("Trigger unlock") > 0 ? "yes" : "no");
    daemon.stop();
    return out.str();
}

struct Case {
    const char* name;
    std::string (*run)();
};

const Case cases[] = {{"portal", portalCase}, {"hello", helloCase}};

int runOne(const std::string& name, int argc, char** argv) {
    for (const Case& c : cases) {
        if (name != c.name)
            continue;
        std::cout << bench::runWithApplication(argc, argv, c.run) << std::endl;
        return 0;
    }
    std::cerr << "no case named " << name << "\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        return runOne(argv[1], argc, argv);
    for (const Case& c : cases) {
        const test::ChildResult child = test::runChild("/proc/self/exe", {c.name});
        std::cout << c.name << ": " << (child.status == 0 ? child.out : "failed: " + child.err.substr(0, 400));
    }
    return 0;
}
