// The warm path of a one-off dialog: `tallowick show --title Hello` started
// to its window mapped on the X server, with the daemon and the console
// user's agent already running; beside it zenity's cold start to a mapped
// window of the same dialog (title "Hello", one OK button). Target: at most
// half of zenity's time, also for the first dialog after a rest, when the
// agent makes its dialog UI again. Also the agent's resident memory before
// any dialog (target at most 40 MB), right after dialogs, and a minute after
// the last one (target within 15 MB of the first).
//
// Everything runs in the tests' harness (a private mount namespace with a
// console user, development mode) on an Xvfb display of its own without a
// window manager, so a top-level window's MapNotify on the root window is
// the moment it is mapped. Both programs run as the console user through
// the same setpriv wrapper. Needs root; build the programs first:
//
//     cmake --build build/bench --target tallowickd tallowick-cli TallowickAgent tallowick-video bench_agent_show
//     build/bench/bench/bench_agent_show

#include "AgentScene.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <thread>

using tallowick::test::BackgroundProcess;
using tallowick::test::DaemonHarness;

namespace {

using bench::Clock;
using bench::memoryOf;

// One display, daemon and agent for every benchmark; a dialog closed less
// than 5 s before still makes a normal run wait (see below).
struct Scene : bench::AgentScene {
    // When the last Tallowick dialog was answered (long ago at first).
    Clock::time_point lastDialogClosed = Clock::now() - std::chrono::hours(1);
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

// `tallowick show` answered with Return, then the agent's 5 s rest after a
// closed dialog passes before the next.
bool answerHello(Scene& s, BackgroundProcess& show)
{
    const bool answered = s.pressReturn("Hello", std::chrono::seconds(30)) && show.waitFor(std::chrono::seconds(30)) == 0;
    s.lastDialogClosed = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(5200));
    return answered;
}

// The agent releases its dialog UI a minute after the last dialog closed.
void waitForRelease(Scene& s)
{
    const auto released = s.lastDialogClosed + std::chrono::seconds(62);
    if (Clock::now() < released)
        std::this_thread::sleep_for(released - Clock::now());
}

// Resident and proportional set size of the agent once `settle` has
// returned, as counters in MB.
void agentMemory(benchmark::State& state, const std::function<void()>& settle)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    Scene& s = scene();
    settle();
    bench::Memory memory;
    for (auto _ : state)
        memory = memoryOf(s.agent->pid());
    state.counters["RSS_MB"] = memory.rss;
    state.counters["PSS_MB"] = memory.pss;
}

// The agent at rest before it has shown anything: connected, watching the
// session, no dialog UI.
void BM_AgentMemoryBeforeAnyDialog(benchmark::State& state)
{
    agentMemory(state, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
}

// The first dialog after a rest: the agent makes its dialog UI (QML engine,
// scene graph, views) before the window is mapped. Each iteration first
// waits until the agent has released it again.
void BM_TallowickShowFirstAfterRest(benchmark::State& state)
{
    timeToMapped(
        state,
        [](Scene& s) {
            waitForRelease(s);
            return s.daemon.cliArguments({"show", "--title", "Hello"}, 1001);
        },
        answerHello);
}

void BM_TallowickShowWarm(benchmark::State& state)
{
    timeToMapped(
        state, [](Scene& s) { return s.daemon.cliArguments({"show", "--title", "Hello"}, 1001); }, answerHello);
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

// The agent at rest right after the dialogs above.
void BM_AgentMemoryJustAfterDialogs(benchmark::State& state)
{
    agentMemory(state, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
}

// The agent a minute after the last dialog closed: the dialog UI released.
void BM_AgentMemoryAMinuteAfterTheLastDialog(benchmark::State& state)
{
    agentMemory(state, [] { waitForRelease(scene()); });
}

BENCHMARK(BM_AgentMemoryBeforeAnyDialog)->Iterations(1);
BENCHMARK(BM_ZenityCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_TallowickShowFirstAfterRest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TallowickShowWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_AgentMemoryJustAfterDialogs)->Iterations(1);
BENCHMARK(BM_AgentMemoryAMinuteAfterTheLastDialog)->Iterations(1);

} // namespace
