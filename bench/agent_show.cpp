// The warm path of a one-off dialog: `tallowick show --title Hello` started
// to its window mapped on the X server, with the daemon and the console
// user's agent already running; beside it zenity's cold start to a mapped
// window of the same dialog (title "Hello", one OK button). Target: at most
// half of zenity's time. Also the agent's resident memory at rest.
//
// Everything runs in the tests' harness (a private mount namespace with a
// console user, development mode) on an Xvfb display of its own without a
// window manager, so a top-level window's MapNotify on the root window is
// the moment it is mapped. Both programs run as the console user through
// the same setpriv wrapper. Needs root; build the programs first:
//
//     cmake --build build/release --target tallowickd tallowick-cli TallowickAgent bench_agent_show
//     build/release/bench/bench_agent_show --benchmark_repetitions=3

#include "Support/DaemonHarness.hpp"
#include "Support/VirtualDisplay.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

using tallowick::test::BackgroundProcess;
using tallowick::test::DaemonHarness;

namespace {

using Clock = std::chrono::steady_clock;

// Watches the root window for top-level windows being mapped.
class MapWatcher {
public:
    explicit MapWatcher(const std::string& display)
    {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_))
            throw std::runtime_error("cannot open " + display);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        netWMName_ = atom("_NET_WM_NAME");
        xcb_flush(connection_);
    }
    ~MapWatcher() { xcb_disconnect(connection_); }
    MapWatcher(const MapWatcher&) = delete;
    MapWatcher& operator=(const MapWatcher&) = delete;

    // The time the next window named `name` is mapped; none after the time.
    std::optional<Clock::time_point> waitForMapped(const std::string& name, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                const auto when = Clock::now();
                const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
                const xcb_window_t window = mapped ? reinterpret_cast<xcb_map_notify_event_t*>(event)->window : 0;
                std::free(event);
                if (mapped && windowName(window) == name)
                    return when;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

private:
    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t result = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return result;
    }

    std::string windowName(xcb_window_t window)
    {
        for (xcb_atom_t property : {netWMName_, static_cast<xcb_atom_t>(XCB_ATOM_WM_NAME)}) {
            xcb_get_property_reply_t* reply = xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                nullptr);
            std::string name;
            if (reply && xcb_get_property_value_length(reply) > 0)
                name.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply)));
            std::free(reply);
            if (!name.empty())
                return name;
        }
        return {};
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t netWMName_ = XCB_ATOM_NONE;
};

// Resident and proportional set size of a process, in kB.
std::pair<long, long> memoryOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    long rss = -1, pss = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        fields >> key >> value;
        if (key == "Rss:")
            rss = value;
        else if (key == "Pss:")
            pss = value;
    }
    return {rss, pss};
}

// One display, daemon and agent for every benchmark.
struct Scene {
    tallowick::test::VirtualDisplay display;
    DaemonHarness daemon;
    std::unique_ptr<tallowick::test::PrivateBus> bus;
    std::unique_ptr<tallowick::test::AgentProcess> agent;
    std::unique_ptr<MapWatcher> watcher;

    Scene()
    {
        if (!display.ok())
            throw std::runtime_error("no display");
        // No grace period after the agent starts; a dialog closed less
        // than 5 s before still makes a normal run wait (see below).
        daemon.writePreferences(
            "com.copperfen.Tallowick.plist",
            tallowick::toPlist(tallowick::parseJSON(R"({"Settings": {"LoginGracePeriodSeconds": 0}})"),
                               tallowick::PlistFormat::xml));
        daemon.start();
        bus = daemon.userBus(1001);
        agent = daemon.startAgent(display, *bus);
        if (!daemon.waitForLog("Agent connected: aqua uid=1001", std::chrono::seconds(60)))
            throw std::runtime_error("the agent did not register: " + agent->log());
        watcher = std::make_unique<MapWatcher>(display.name());
    }

    // The setpriv arguments that run `program` as alice beside the agent.
    std::vector<std::string> asAlice(const std::vector<std::string>& command)
    {
        std::vector<std::string> arguments{"--reuid", "1001", "--regid", "1001", "--clear-groups", "/usr/bin/env",
                                           "DISPLAY=" + display.name(), "HOME=" + daemon.userHome(1001).string(),
                                           "XDG_RUNTIME_DIR=" + daemon.runtime(1001).string(),
                                           "DBUS_SESSION_BUS_ADDRESS=" + bus->address(), "NO_AT_BRIDGE=1"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        return arguments;
    }

    // Without a window manager the dialog is given the focus directly.
    void pressReturn(const std::string& title)
    {
        BackgroundProcess key("/usr/bin/env", {"DISPLAY=" + display.name(), "xdotool", "search", "--onlyvisible",
                                               "--name", "^" + title + "$", "windowfocus", "--sync", "key", "Return"});
        key.waitFor(std::chrono::seconds(10));
    }
};

Scene& scene()
{
    static Scene shared;
    return shared;
}

// Times each iteration from starting `command` (as alice) to the mapping of
// its window "Hello"; `done` then ends it and says whether all went well.
void timeToMapped(benchmark::State& state, const std::function<std::vector<std::string>(Scene&)>& setprivArguments,
                  const std::function<bool(Scene&, BackgroundProcess&)>& done)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    Scene& s = scene();
    for (auto _ : state) {
        const std::vector<std::string> arguments = setprivArguments(s);
        const auto start = Clock::now();
        BackgroundProcess program("/usr/bin/setpriv", arguments);
        const auto mapped = s.watcher->waitForMapped("Hello", std::chrono::seconds(30));
        if (!mapped) {
            state.SkipWithError("the dialog was not mapped");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*mapped - start).count());
        if (!done(s, program)) {
            state.SkipWithError("the dialog did not end well");
            return;
        }
    }
}

void BM_TallowickShowWarm(benchmark::State& state)
{
    timeToMapped(
        state, [](Scene& s) { return s.daemon.cliArguments({"show", "--title", "Hello"}, 1001); },
                 [](Scene& s, BackgroundProcess& show) {
                     // Answered, then the agent's 5 s rest after a closed
                     // dialog passes before the next.
                     s.pressReturn("Hello");
                     const bool answered = show.waitFor(std::chrono::seconds(30)) == 0;
                     std::this_thread::sleep_for(std::chrono::milliseconds(5200));
                     return answered;
                 });
}

void BM_ZenityCold(benchmark::State& state)
{
    timeToMapped(
        state, [](Scene& s) { return s.asAlice({"zenity", "--info", "--title", "Hello", "--text", "Hello"}); },
                 [](Scene&, BackgroundProcess& zenity) {
                     zenity.stop();
                     return true;
                 });
}

// The agent at rest after the dialogs above: resident and proportional
// set size, in MB.
void BM_AgentIdleMemory(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    Scene& s = scene();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::pair<long, long> memory;
    for (auto _ : state)
        memory = memoryOf(s.agent->pid());
    state.counters["RSS_MB"] = static_cast<double>(memory.first) / 1024.0;
    state.counters["PSS_MB"] = static_cast<double>(memory.second) / 1024.0;
}

BENCHMARK(BM_TallowickShowWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_ZenityCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_AgentIdleMemory)->Iterations(1);

} // namespace
