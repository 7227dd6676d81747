// Cold starts of the Qt programs beside zenity's, measured interleaved on one
// display: zenity's info dialog (title "Hello") started until its window is
// mapped; the status app (`Tallowick`, no daemon running) until its status
// window is mapped; `tallowick preview examples/welcome.json --snapshot`
// until the process has written the PNG and exited. Targets: the status app
// at most 1.0x zenity, the snapshot at most 1.2x. Also what each program has
// loaded: neither maps the web engine nor the PDF engine for content that
// has no web page or PDF.
//
// An Xvfb display of its own without a window manager, so the MapNotify on
// the root window is the moment a window appears. Build the programs first:
//
//     cmake --build build/bench --target Tallowick tallowick-cli tallowick-preview bench_app_start
//     build/bench/bench/bench_app_start --benchmark_counters_tabular=true
//
// BENCH_PROGRAMS=<build tree> measures the programs of another build.

#include "Counts.hpp"
#include "MapWatcher.hpp"

#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/VirtualDisplay.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using tallowick::test::BackgroundProcess;

namespace {

using bench::Clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millisecondsSince(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Whether the process has a library whose path contains `name` mapped.
bool maps(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(in, line);) {
        if (line.find(name) != std::string::npos)
            return true;
    }
    return false;
}

// The libraries a program loads (the loader's own account, dlopen included).
bool loads(const tallowick::test::ChildResult& traced, const std::string& name) {
    return traced.err.find("file=" + name) != std::string::npos ||
           traced.err.find("/" + name) != std::string::npos;
}

struct Programs {
    tallowick::test::VirtualDisplay display;
    tallowick::test::TempDirectory folder;
    // BENCH_PROGRAMS names another build tree to measure (an earlier one).
    std::string programs = std::getenv("BENCH_PROGRAMS") ? std::getenv("BENCH_PROGRAMS") : TALLOWICK_BINARY_DIR;
    std::string app = programs + "/Tallowick/Tallowick";
    std::string cli = programs + "/tallowick_cli/tallowick-cli";
    std::string dialog = TALLOWICK_SOURCE_DIR "/examples/welcome.json";
    std::vector<std::string> environment;

    Programs() {
        std::filesystem::create_directories(folder.path() / "runtime");
        std::filesystem::permissions(folder.path() / "runtime", std::filesystem::perms::owner_all);
        // No daemon answers: development mode with an empty runtime folder.
        environment = {"DISPLAY=" + display.name(), "NO_AT_BRIDGE=1", "TALLOWICK_DEV=1",
                       "XDG_RUNTIME_DIR=" + (folder.path() / "runtime").string(), "QT_QPA_PLATFORM=xcb"};
    }

    std::vector<std::string> withEnvironment(std::vector<std::string> command) const {
        std::vector<std::string> arguments = environment;
        arguments.insert(arguments.end(), command.begin(), command.end());
        return arguments;
    }
};

// One round: each program once, in turn, so that all see the same load.
void BM_ColdStartsSideBySide(benchmark::State& state) {
    Programs p;
    if (!p.display.ok()) {
        state.SkipWithError("no display");
        return;
    }
    bench::MapWatcher watcher(p.display.name());
    std::vector<double> zenity, app, snapshot;
    double appRSS = 0;  // MB
    bool appMapsWeb = false, appMapsPdf = false;
    const std::string png = (p.folder.path() / "welcome.png").string();
    for (auto _ : state) {
        {
            const auto start = Clock::now();
            BackgroundProcess program("/usr/bin/env",
                                      p.withEnvironment({"zenity", "--info", "--title", "Hello", "--text", "Hello"}));
            const auto mapped = watcher.waitForMapped("Hello", std::chrono::seconds(30));
            if (!mapped) {
                state.SkipWithError("zenity's window was not mapped");
                return;
            }
            zenity.push_back(millisecondsSince(start, *mapped));
            program.stop();
        }
        {
            const auto start = Clock::now();
            BackgroundProcess program("/usr/bin/env", p.withEnvironment({p.app}));
            const auto mapped = watcher.waitForMapped("Tallowick", std::chrono::seconds(30));
            if (!mapped) {
                state.SkipWithError("the status window was not mapped");
                return;
            }
            app.push_back(millisecondsSince(start, *mapped));
            appRSS = bench::memoryOf(program.pid()).rss;
            appMapsWeb = appMapsWeb || maps(program.pid(), "libQt6WebEngineCore");
            appMapsPdf = appMapsPdf || maps(program.pid(), "libQt6Pdf");
            program.stop();
        }
        {
            const auto start = Clock::now();
            const tallowick::test::ChildResult made =
                tallowick::test::runChild("/usr/bin/env", p.withEnvironment({p.cli, "preview", p.dialog, "--snapshot", png}));
            if (made.status != 0) {
                state.SkipWithError(("the snapshot failed: " + made.err).c_str());
                return;
            }
            snapshot.push_back(millisecondsSince(start, Clock::now()));
        }
    }
    // The snapshot's libraries, from the loader (once, not timed).
    const tallowick::test::ChildResult traced = tallowick::test::runChild(
        "/usr/bin/env", p.withEnvironment({"LD_DEBUG=files", p.cli, "preview", p.dialog, "--snapshot", png}));
    const double z = median(zenity);
    state.counters["zenity_ms"] = z;
    state.counters["app_ms"] = median(app);
    state.counters["snapshot_ms"] = median(snapshot);
    state.counters["app_x"] = median(app) / z;
    state.counters["snapshot_x"] = median(snapshot) / z;
    state.counters["app_RSS_MB"] = appRSS;
    state.counters["app_web"] = appMapsWeb;
    state.counters["app_pdf"] = appMapsPdf;
    state.counters["snapshot_web"] = loads(traced, "libQt6WebEngineCore");
    state.counters["snapshot_pdf"] = loads(traced, "libQt6Pdf");
}
BENCHMARK(BM_ColdStartsSideBySide)->Iterations(bench::times(15))->Unit(benchmark::kMillisecond);

} // namespace
