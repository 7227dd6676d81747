#pragma once

// The two services of the UI thread that the dialog core needs: a repeating
// timer and a way to run work there later. The core is written against this
// interface so that tests drive time by hand (ManualMainLoop in the tests)
// while the views run on Qt's event loop (QtMainLoop).

#include <chrono>
#include <functional>
#include <memory>

namespace tallowick {

class MainLoop {
public:
    virtual ~MainLoop() = default;

    // A running repeating timer; destroying it stops it for good.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    // Calls `tick` on the UI thread every `interval` until the returned
    // timer is destroyed. Call on the UI thread.
    virtual std::unique_ptr<Timer> startRepeating(std::chrono::milliseconds interval, std::function<void()> tick) = 0;

    // Runs `task` on the UI thread after the current work. Safe from any
    // thread; the task must check for itself that what it touches still
    // exists.
    virtual void post(std::function<void()> task) = 0;
};

} // namespace tallowick
