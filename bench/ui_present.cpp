// Time from present() to the first frame of a typical dialog's window
// (Markdown message, image, two fields, three buttons) in a warm process,
// side by side with the cold start of zenity showing a comparable question
// dialog until its window is mapped. Target: at most half of zenity's time.
//
// Needs an X display without a compositor's delays, e.g.:
//     xvfb-run -a build/dev/bench/bench_ui_present

#include "Counts.hpp"
#include "ui_dialog.hpp"

#include "TallowickUI/Presenter/DialogPresenter.hpp"
#include "TallowickUI/Toolkit/ViewToolkit.hpp"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

void presentToFirstFrame(benchmark::State& state) {
    const tallowick::ConfigDocument gallery = bench::typicalGallery();
    const tallowick::Dialog dialog = bench::typicalDialog(gallery);
    tallowick::DialogPresenter presenter;
    presenter.languages = std::vector<std::string>{"en"};
    tallowick::PresentationEnvironment environment;
    environment.appearance = tallowick::Appearance{};
    auto once = [&](bool measured) {
        QEventLoop loop;
        QElapsedTimer timer;
        auto connection = QObject::connect(&presenter, &tallowick::DialogPresenter::firstFrameDrawn, &loop,
                                           [&loop] { loop.quit(); });
        QTimer::singleShot(10000, &loop, [&loop] { loop.quit(); });
        timer.start();
        presenter.present(dialog, *gallery.branding, nullptr, [](const tallowick::DialogOutcome&) {}, environment);
        loop.exec();
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        QObject::disconnect(connection);
        presenter.dismiss();
        // Let the hidden windows go before the next round.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        if (measured)
            state.SetIterationTime(seconds);
    };
    once(false);
    for (auto _ : state)
        once(true);
}
BENCHMARK(presentToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench::times(20));

// Starts a program and waits until xdotool finds its window mapped.
double coldStartUntilMapped(const std::vector<std::string>& command, const std::string& title) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<char*> argv;
    for (const std::string& part : command)
        argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    std::string pattern = "^" + title + "$";
    const char* search[] = {"xdotool", "search", "--sync", "--onlyvisible", "--name", pattern.c_str(), nullptr};
    pid_t searcher = -1;
    posix_spawnp(&searcher, "xdotool", nullptr, nullptr, const_cast<char**>(search), environ);
    int status = 0;
    waitpid(searcher, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    return seconds;
}

void zenityColdStart(benchmark::State& state) {
    const std::vector<std::string> command{"zenity", "--question", "--title=Update ready",
                                           "--text=Please install the update before Nov 20.",
                                           "--ok-label=Update now", "--cancel-label=Later"};
    for (auto _ : state) {
        const double seconds = coldStartUntilMapped(command, "Update ready");
        if (seconds < 0) {
            state.SkipWithError("zenity is not installed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(zenityColdStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_ui_present needs an X display (xvfb-run -a %s)\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    tallowick::ViewToolkit::initialize();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
