#include "TallowickUI/Model/KeyHold.hpp"

#include <algorithm>

namespace tallowick {

KeyHold::KeyHold(std::shared_ptr<MainLoop> loop, std::chrono::milliseconds quiet, DesktopIdle desktopIdle,
                 std::function<void()> changed)
    : loop_(std::move(loop)),
      quiet_(std::max(quiet, std::chrono::milliseconds(0))),
      step_(std::max(quiet_ / 4, std::chrono::milliseconds(1))),
      desktopIdle_(std::move(desktopIdle)),
      changed_(std::move(changed)) {}

void KeyHold::start() {
    if (started_)
        return;
    started_ = true;
    if (quiet_.count() == 0)
        return;
    hold();
}

void KeyHold::hold() {
    held_ = true;
    quietSteps_ = 0;
    // The last hold's timer may be the one ticking now, or wait for its
    // posted removal: it goes from the loop, and its ticks meanwhile are
    // not this hold's.
    if (timer_) {
        loop_->post([old = std::shared_ptr<MainLoop::Timer>(std::move(timer_))] {});
    }
    const int generation = ++generation_;
    timer_ = loop_->startRepeating(step_, [this, alive = std::weak_ptr<bool>(alive_), generation] {
        if (alive.lock() && generation == generation_)
            check();
    });
}

void KeyHold::keyPressed() {
    if (held_)
        quietSteps_ = 0;
}

void KeyHold::keyboardTaken() {
    if (!started_ || held_ || quiet_.count() == 0)
        return;
    if (desktopIdle_) {
        if (const auto idle = desktopIdle_(); idle && *idle >= quiet_)
            return;
    }
    hold();
    if (const std::function<void()> changed = changed_)
        changed();
}

void KeyHold::check() {
    if (!held_)
        return;
    ++quietSteps_;
    std::chrono::milliseconds quietFor = quietSteps_ * step_;
    if (desktopIdle_) {
        if (const auto idle = desktopIdle_())
            quietFor = std::min(quietFor, *idle);
    }
    if (quietFor < quiet_)
        return;
    held_ = false;
    // The timer goes after its tick (a timer is not destroyed from inside
    // its own tick), unless a new hold has begun meanwhile; the change may
    // end the hold's owner, so it is told last.
    loop_->post([this, alive = std::weak_ptr<bool>(alive_), generation = generation_] {
        if (alive.lock() && generation == generation_)
            timer_.reset();
    });
    if (const std::function<void()> changed = changed_)
        changed();
}

} // namespace tallowick
