// The agent's memory around long messages: its rest (a minute after a small
// dialog closed, its dialog UI released), then for messages of 1.4, 5 and
// 15.9 MB the time until the dialog's window is mapped, the agent's memory
// while it is shown, and a minute after it closed. Target: a minute after
// the dialog closed, within 5 MB of the rest.
//
// The real daemon and agent in the scene of AgentScene.hpp, as for
// bench_agent_show. Each dialog is answered with Return once it has taken
// the keyboard (it waits until the keyboard has been quiet since it
// appeared). Needs root:
//
//     cmake --build build/bench --target tallowickd tallowick-cli TallowickAgent bench_agent_long_messages
//     build/bench/bench/bench_agent_long_messages

#include "AgentScene.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

using tallowick::test::BackgroundProcess;
using tallowick::test::DaemonHarness;

namespace {

using bench::Clock;
using bench::Memory;
using bench::memoryOf;

// A message of about `bytes` bytes: sentences of twelve words, five to a
// paragraph, as a long release note would be written.
std::string longMessage(std::size_t bytes)
{
    static const char* const words[] = {"the", "update", "keeps", "your", "computer", "safe", "and", "your",
                                        "files", "where", "they", "are", "while", "it", "installs", "please",
                                        "save", "work", "first"};
    std::string text;
    text.reserve(bytes + 200);
    unsigned state = 1;
    for (int sentence = 1; text.size() < bytes; ++sentence) {
        for (int word = 0; word < 12; ++word) {
            state = state * 1103515245u + 12345u;
            text += words[(state >> 16) % std::size(words)];
            text += word == 11 ? ".\n" : " ";
        }
        if (sentence % 5 == 0)
            text += "\n";
    }
    return text;
}

struct Scene : bench::AgentScene {
    // Writes a one-dialog document with this title and message where
    // alice can read it.
    std::string dialogFile(const std::string& title, const std::string& message)
    {
        const std::string path = (daemon.root() / (title + ".json")).string();
        std::ofstream(path) << R"({"Dialogs": [{"ID": "long", "Style": "window", "Priority": "critical", "Title": )"
                            << tallowick::toJSON(tallowick::Value(title))
                            << R"(, "Message": )" << tallowick::toJSON(tallowick::Value(message)) << "}]}";
        return path;
    }
};

Scene& scene()
{
    static Scene shared;
    return shared;
}

// The agent's memory a minute after its last dialog closed, once it has
// shown one small dialog; what the long messages are compared with.
Memory rest;

struct Shown {
    double mappedAfter = 0;  // s
    Memory whileShown;
    Memory aMinuteAfter;
};

// Shows a dialog through `tallowick show`, answers it, and measures. The
// tool runs as alice, or as root for a message larger than what one user's
// share of the daemon takes (a dialog of about 6 MB); root's dialogs are
// shown on the console user's screen all the same.
bool showAndAnswer(Scene& s, const std::string& title, const std::string& message, Shown& out)
{
    const std::string file = s.dialogFile(title, message);
    const unsigned uid = message.size() > 6'000'000 ? 0 : 1001;
    const auto start = Clock::now();
    BackgroundProcess show("/usr/bin/setpriv", s.daemon.cliArguments({"show", "--config", file}, uid));
    const auto mapped = s.watcher->waitForMapped(title, std::chrono::minutes(20));
    if (!mapped)
        return false;
    out.mappedAfter = std::chrono::duration<double>(*mapped - start).count();
    out.whileShown = memoryOf(s.agent->pid());
    if (!s.pressReturn(title, std::chrono::minutes(20)) || show.waitFor(std::chrono::minutes(20)) != 0)
        return false;
    // The agent releases its dialog UI a minute after the last dialog
    // closed: measured once that minute has passed, with room for a busy
    // machine.
    std::this_thread::sleep_for(std::chrono::seconds(70));
    out.aMinuteAfter = memoryOf(s.agent->pid());
    return true;
}

void BM_AgentMemoryAtRest(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    Shown small;
    for (auto _ : state) {
        if (!showAndAnswer(scene(), "Small", "Hello.", small)) {
            state.SkipWithError("the small dialog did not end well");
            return;
        }
    }
    rest = small.aMinuteAfter;
    state.counters["RSS_MB"] = rest.rss;
    state.counters["PSS_MB"] = rest.pss;
    state.counters["Anon_MB"] = rest.anonymous;
}

// The argument is the message's size in tenths of a megabyte.
void BM_AgentLongMessage(benchmark::State& state)
{
    if (!DaemonHarness::available()) {
        state.SkipWithError("needs root, unshare and the daemon built");
        return;
    }
    const auto bytes = static_cast<std::size_t>(state.range(0)) * 100'000;
    const std::string message = longMessage(bytes);
    Shown shown;
    for (auto _ : state) {
        if (!showAndAnswer(scene(), "Long " + std::to_string(state.range(0)), message, shown)) {
            state.SkipWithError("the long dialog did not end well");
            return;
        }
    }
    state.counters["Mapped_s"] = shown.mappedAfter;
    state.counters["ShownRSS_MB"] = shown.whileShown.rss;
    state.counters["AfterRSS_MB"] = shown.aMinuteAfter.rss;
    state.counters["AfterPSS_MB"] = shown.aMinuteAfter.pss;
    state.counters["AboveRest_MB"] = shown.aMinuteAfter.rss - rest.rss;
}

BENCHMARK(BM_AgentMemoryAtRest)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AgentLongMessage)->Arg(14)->Arg(50)->Arg(159)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
