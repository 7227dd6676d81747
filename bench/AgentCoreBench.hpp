#pragma once

// What the agent_core benchmarks share: running the Qt event loop for a
// while or until something holds, and running one case in a process of its
// own with an offscreen application object.

#include "TallowickUI/Toolkit/ViewToolkit.hpp"

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace bench {

// Runs the event loop until `done` holds, or for `period` at most.
inline void runUntil(const std::function<bool()>& done, std::chrono::milliseconds period) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(period, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

inline void runFor(std::chrono::milliseconds period) {
    runUntil([] { return false; }, period);
}

// Runs `run` as the process's one case, with the application object the
// agent makes (offscreen windows, no quitting when the last one closes).
template <class Run>
auto runWithApplication(int argc, char** argv, Run run) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    tallowick::ViewToolkit::prepareProcess();
    QGuiApplication application(argc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);
    return run();
}

} // namespace bench
