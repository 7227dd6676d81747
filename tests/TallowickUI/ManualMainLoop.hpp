#pragma once

// A main loop that moves only when the test says so: timers fire on fire(),
// posted work runs on runPosted().

#include "TallowickUI/Model/MainLoop.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tallowick::testing {

class ManualMainLoop final : public MainLoop {
public:
    std::unique_ptr<Timer> startRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override {
        auto timer = std::make_unique<ManualTimer>(*this, interval, std::move(tick));
        timers_.push_back(timer.get());
        ++timersStarted;
        return timer;
    }

    void post(std::function<void()> task) override {
        const std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
    }

    // Runs posted work, including work posted while it runs.
    void runPosted() {
        for (;;) {
            std::function<void()> task;
            {
                const std::lock_guard lock(mutex_);
                if (posted_.empty())
                    return;
                task = std::move(posted_.front());
                posted_.pop_front();
            }
            task();
        }
    }

    // One interval passes: every running timer fires, then posted work runs.
    void fire() {
        const std::vector<ManualTimer*> running = timers_;
        for (ManualTimer* timer : running) {
            // The tick may stop its own timer: call a copy.
            if (std::find(timers_.begin(), timers_.end(), timer) != timers_.end()) {
                const std::function<void()> tick = timer->tick;
                tick();
            }
        }
        runPosted();
    }

    std::size_t runningTimers() const { return timers_.size(); }
    std::chrono::milliseconds lastInterval{0};
    int timersStarted = 0;

private:
    class ManualTimer final : public Timer {
    public:
        ManualTimer(ManualMainLoop& loop, std::chrono::milliseconds interval, std::function<void()> tick)
            : loop_(loop), tick(std::move(tick)) {
            loop_.lastInterval = interval;
        }
        ~ManualTimer() override { std::erase(loop_.timers_, this); }

        ManualMainLoop& loop_;
        std::function<void()> tick;
    };

    std::vector<ManualTimer*> timers_;
    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;
};

} // namespace tallowick::testing
