// The longest stall of the agent's UI thread while one bus service takes its
// name and never answers. The agent's parts are wired as main.cpp wires them
// (the delegate, the dialog UI, banners, session events, activity probes),
// on private session and system buses; beside them one silent stand-in
// (tests/Support/fakes/dbus_fake.py with "silent") owns the service's name,
// records every call and answers none. A 10 ms timer on the UI thread notes
// the largest gap between its ticks while the agent does what touches that
// service; each case runs in a process of its own, so that nothing one case
// set up (a connection, the QML engine) helps another.
//
//     cmake --build build/bench --target bench_agent_core_bus_stalls
//     build/bench/bench/bench_agent_core_bus_stalls           # every case
//     build/bench/bench/bench_agent_core_bus_stalls portal    # one case
//
// Figures: bench/agent_core_bus_stalls.md.

#include "TallowickAgent/AgentDelegate.hpp"
#include "TallowickAgent/BannerDBusNotifications.hpp"
#include "TallowickAgent/DesktopActivityProbes.hpp"
#include "TallowickAgent/DialogRunPresenter.hpp"
#include "TallowickAgent/LinuxDesktop.hpp"
#include "TallowickAgent/SessionEventsDesktop.hpp"
#include "TallowickUI/Model/QtMainLoop.hpp"

#include "AgentCoreBench.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/FakeDBusService.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TempDirectory.hpp"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tallowick;
using namespace std::chrono_literals;

// The largest gap between two ticks of a 10 ms timer on the UI thread, and
// the last moment until now.
class StallMeter {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { note(); });
        clock_.start();
        timer_.start();
    }

    std::int64_t longestMs() {
        note();
        return longest_;
    }

private:
    void note() {
        const std::int64_t now = clock_.elapsed();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }

    QTimer timer_;
    QElapsedTimer clock_;
    std::int64_t last_ = 0;
    std::int64_t longest_ = 0;
};

using bench::runFor;
using bench::runUntil;

std::string silent(const std::string& name) { return R"({"names": [")" + name + R"("], "silent": true})"; }

Dialog windowDialog(const std::string& id, std::int64_t timeoutSeconds) {
    Dialog dialog(id, LocalizedText("Restart needed"));
    dialog.message = LocalizedText("Your computer restarts when the time is up.");
    dialog.buttons.push_back(DialogButton("ok", LocalizedText("OK"), DialogButtonRole::primary));
    dialog.timeoutSeconds = timeoutSeconds;
    dialog.showCountdown = true;
    return dialog;
}

AgentRequest presentRequest(const std::string& runID, Dialog dialog) {
    PresentRequest request;
    request.run.id = runID;
    request.run.dialog = std::move(dialog);
    return AgentRequest::Present{request};
}

// The agent as main.cpp wires it, on the buses of one case.
struct Agent {
    Agent(const test::PrivateBus& session, const test::PrivateBus& system, const std::string& screenSaverBus,
          const std::filesystem::path& folder)
        : buses(std::make_shared<DesktopBuses>(session.address(), system.address())) {
        AgentSurroundings surroundings;
        surroundings.loop = loop;
        // No daemon listens there: each connection fails and is tried again.
        surroundings.link = std::make_shared<DaemonLink>(
            loop, DaemonLink::Target{(folder / "no-daemon.sock").string(), std::nullopt});
        surroundings.probes = std::make_shared<DesktopActivityProbes>(
            buses, "/proc", std::make_shared<ScreenSaverInhibitions>(screenSaverBus));
        surroundings.desktop = std::make_shared<LinuxDesktop>(buses);
        banners = BannerPresenter::create(std::make_shared<BannerDBusNotifications>(buses), loop, folder);
        surroundings.banners = banners;
        surroundings.notificationsAuthorized = [b = banners](std::function<void(bool)> done) {
            b->isAuthorized(std::move(done));
        };
        sessionEvents = std::make_shared<DesktopSessionEvents>(buses, loop, "/proc",
                                                               [] { return std::optional<std::string>("2"); });
        surroundings.sessionEvents = sessionEvents;
        surroundings.after = [](std::chrono::milliseconds delay, std::function<void()> task) {
            QTimer::singleShot(delay, Qt::PreciseTimer, qApp, std::move(task));
        };
        surroundings.presenter = std::make_shared<DialogRunPresenter>(surroundings.after);
        surroundings.scriptFolder = folder;
        delegate = AgentDelegate::create(SessionKind::aqua, std::move(surroundings));
    }

    // Presents a run and notes when it ends.
    void present(const std::string& runID, Dialog dialog) {
        delegate->handle(presentRequest(runID, std::move(dialog)), [this, runID](AgentResponse response) {
            if (const auto* result = response.as<AgentResponse::Result>())
                outcomes[runID] = result->result.outcome;
        });
    }

    std::shared_ptr<QtMainLoop> loop = std::make_shared<QtMainLoop>();
    std::shared_ptr<DesktopBuses> buses;
    std::shared_ptr<BannerPresenter> banners;
    std::shared_ptr<DesktopSessionEvents> sessionEvents;
    std::shared_ptr<AgentDelegate> delegate;
    std::map<std::string, RunOutcome> outcomes;
};

struct Figures {
    std::int64_t longestStallMs = 0;
    std::string note;
};

struct Case {
    const char* name;
    const char* service;
    const char* action;
    Figures (*run)();
};

// Everything a case needs: buses, the fakes it starts, the agent. The
// screen-saver watch gets a bus of its own, so that one case can stop it.
struct Scene {
    Scene() {
        if (!session.ok() || !system.ok() || !watchBus.ok())
            throw std::runtime_error("dbus-daemon did not start");
        // The dialog UI asks the process's session bus for the appearance.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().c_str(), 1);
    }

    test::FakeDBusService& fake(const test::PrivateBus& bus, const std::string& description) {
        fakes.push_back(std::make_unique<test::FakeDBusService>(bus.address(), description));
        if (!fakes.back()->ok())
            throw std::runtime_error(fakes.back()->failure());
        return *fakes.back();
    }

    Agent& agent() {
        if (!agent_)
            agent_ = std::make_unique<Agent>(session, system, watchBus.address(), folder.path());
        return *agent_;
    }

    test::TempDirectory folder{"tallowick-stalls"};
    test::PrivateBus session;
    test::PrivateBus system;
    test::PrivateBus watchBus;
    std::vector<std::unique_ptr<test::FakeDBusService>> fakes;
    std::unique_ptr<Agent> agent_;
};

Figures wifiSample() {
    Scene scene;
    scene.fake(scene.system, silent("org.freedesktop.NetworkManager"));
    Agent& agent = scene.agent();
    StallMeter meter;
    QTimer::singleShot(0, [&] { agent.delegate->reportSSID(); });
    runFor(7s);
    return {meter.longestMs(), ""};
}

// A window dialog counts down 3 s; a Wi-Fi sample is taken 0.5 s into it.
Figures wifiSampleDuringACountdown() {
    Scene scene;
    scene.fake(scene.system, silent("org.freedesktop.NetworkManager"));
    ::setenv("TALLOWICK_APPEARANCE", "light", 1);
    Agent& agent = scene.agent();
    StallMeter meter;
    QElapsedTimer shown;
    std::int64_t endedAfter = -1;
    QTimer::singleShot(0, [&] {
        shown.start();
        agent.present("run-1", windowDialog("countdown", 3));
    });
    QTimer::singleShot(500, [&] { agent.delegate->reportSSID(); });
    runUntil([&] { return agent.outcomes.contains("run-1"); }, 20s);
    if (agent.outcomes.contains("run-1"))
        endedAfter = shown.elapsed();
    return {meter.longestMs(), "a 3 s countdown ended after " + std::to_string(endedAfter) + " ms"};
}

Figures bannerRun() {
    Scene scene;
    scene.fake(scene.session, silent("org.freedesktop.Notifications"));
    Agent& agent = scene.agent();
    StallMeter meter;
    Dialog dialog = windowDialog("banner", 0);
    dialog.style = DialogStyle::banner;
    QTimer::singleShot(0, [&] { agent.present("run-1", dialog); });
    runFor(7s);
    return {meter.longestMs(), ""};
}

Figures hello() {
    Scene scene;
    scene.fake(scene.session, silent("org.freedesktop.Notifications"));
    Agent& agent = scene.agent();
    StallMeter meter;
    // No daemon: the connection fails and is tried again after 1 s.
    QTimer::singleShot(0, [&] { agent.delegate->connect(); });
    runFor(6s);
    return {meter.longestMs(), ""};
}

// The dialog UI is made by a first dialog that does not ask the portal; the
// second one follows the desktop's appearance.
Figures dialogFollowingThePortal(bool portalAnswers) {
    Scene scene;
    if (portalAnswers)
        scene.fake(scene.session, R"({"names": ["org.freedesktop.portal.Desktop"], "methods": {
            "/org/freedesktop/portal/desktop org.freedesktop.portal.Settings.Read":
                {"signature": "v", "reply": [{"$v": ["v", {"$v": ["u", 1]}]}]}}})");
    else
        scene.fake(scene.session, silent("org.freedesktop.portal.Desktop"));
    ::setenv("TALLOWICK_APPEARANCE", "light", 1);
    Agent& agent = scene.agent();
    agent.present("warm-up", windowDialog("warm-up", 1));
    runUntil([&] { return agent.outcomes.contains("warm-up"); }, 20s);
    ::unsetenv("TALLOWICK_APPEARANCE");
    StallMeter meter;
    QTimer::singleShot(0, [&] { agent.present("run-1", windowDialog("dialog", 2)); });
    runFor(4s);
    return {meter.longestMs(), ""};
}

// The screensavers' own services: the agent only listens to their signals.
Figures screenSaverServices() {
    Scene scene;
    scene.fake(scene.session, silent("org.freedesktop.ScreenSaver"));
    scene.fake(scene.session, silent("org.gnome.ScreenSaver"));
    StallMeter meter;
    QTimer::singleShot(0, [&] { scene.agent().delegate->observeSessionEvents(); });
    runFor(3s);
    return {meter.longestMs(), ""};
}

// For comparison: the first dialog with no service stuck, where the agent
// makes its dialog UI (the QML engine and the views).
Figures firstDialog() {
    Scene scene;
    ::setenv("TALLOWICK_APPEARANCE", "light", 1);
    Agent& agent = scene.agent();
    StallMeter meter;
    QTimer::singleShot(0, [&] { agent.present("run-1", windowDialog("dialog", 1)); });
    runFor(3s);
    return {meter.longestMs(), ""};
}

Figures sessionStart(const char* stuck) {
    Scene scene;
    if (std::string(stuck) == "logind")
        scene.fake(scene.system, silent("org.freedesktop.login1"));
    else
        scene.fake(scene.session, silent("org.freedesktop.systemd1"));
    Agent& agent = scene.agent();
    StallMeter meter;
    QTimer::singleShot(0, [&] { agent.delegate->observeSessionEvents(); });
    runFor(std::string(stuck) == "logind" ? 12s : 7s);
    return {meter.longestMs(), ""};
}

Figures idleInhibitors() {
    Scene scene;
    scene.fake(scene.system, silent("org.freedesktop.login1"));
    scene.fake(scene.session, silent("org.gnome.SessionManager"));
    Agent& agent = scene.agent();
    StallMeter meter;
    bool answered = false;
    QTimer::singleShot(0, [&] {
        agent.delegate->handle(AgentRequest::ReadinessQuestion{Priority::normal, 0, true},
                               [&](AgentResponse) { answered = true; });
    });
    runFor(4s);
    return {meter.longestMs(), answered ? "" : "no answer"};
}

// The agent's parts are made, as at start-up. When `stopped`, the bus the
// screen-saver watch uses is stopped (SIGSTOP) then and continued 15 s later.
Figures agentStart(bool stopped) {
    Scene scene;
    const pid_t bus = scene.watchBus.pid();
    if (stopped)
        ::kill(bus, SIGSTOP);
    std::thread resume([bus, stopped] {
        if (!stopped)
            return;
        std::this_thread::sleep_for(15s);
        ::kill(bus, SIGCONT);
    });
    StallMeter meter;
    QTimer::singleShot(0, [&] { scene.agent(); });
    runFor(stopped ? 17s : 3s);
    resume.join();
    return {meter.longestMs(), ""};
}

const Case cases[] = {
    {"wifi", "NetworkManager (system bus)", "one Wi-Fi sample (every 15 s while the daemon asks)", wifiSample},
    {"wifi-countdown", "NetworkManager (system bus)", "a Wi-Fi sample during a dialog's 3 s countdown",
     wifiSampleDuringACountdown},
    {"banner", "notification server", "a banner run", bannerRun},
    {"hello", "notification server", "connecting (the hello asks for permission)", hello},
    {"portal", "appearance portal", "a dialog that follows the desktop's appearance",
     [] { return dialogFollowingThePortal(false); }},
    {"portal-answers", "appearance portal, answering (for comparison)",
     "a dialog that follows the desktop's appearance", [] { return dialogFollowingThePortal(true); }},
    {"first-dialog", "none (for comparison)", "the first dialog, which makes the dialog UI", firstDialog},
    {"logind", "logind (system bus)", "watching session events (start-up)", [] { return sessionStart("logind"); }},
    {"systemd", "systemd user manager (session bus)", "watching session events (start-up)",
     [] { return sessionStart("systemd"); }},
    {"inhibitors", "logind and the GNOME session manager", "a readiness question", idleInhibitors},
    {"screensaver", "session bus of the screen-saver watch, stopped for 15 s", "agent start-up",
     [] { return agentStart(true); }},
    {"screensaver-services", "org.freedesktop.ScreenSaver and org.gnome.ScreenSaver",
     "start-up and watching session events", screenSaverServices},
    {"start", "none (for comparison)", "agent start-up", [] { return agentStart(false); }},
};

int runOne(const std::string& name, int argc, char** argv) {
    for (const Case& c : cases) {
        if (name != c.name)
            continue;
        const Figures figures = bench::runWithApplication(argc, argv, c.run);
        std::cout << figures.longestStallMs << "\t" << figures.note << std::endl;
        return 0;
    }
    std::cerr << "no case named " << name << "\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1)
        return runOne(argv[1], argc, argv);
    std::cout << "| service that never answers | what the agent does | longest UI-thread stall | note |\n"
              << "|---|---|---|---|\n";
    for (const Case& c : cases) {
        const test::ChildResult child = test::runChild("/proc/self/exe", {c.name});
        std::istringstream out(child.out);
        std::string stall, note;
        std::getline(out, stall, '\t');
        std::getline(out, note);
        if (child.status != 0)
            note = "failed (" + std::to_string(child.status) + "): " + child.err.substr(0, 200);
        std::cout << "| " << c.service << " | " << c.action << " | " << stall << " ms | " << note << " |"
                  << std::endl;
    }
    return 0;
}
