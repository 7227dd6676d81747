#include "TallowickUI/Model/KeyHold.hpp"

#include <algorithm>

namespace tallowick {

KeyHold::KeyHold(std::shared_ptr<MainLoop> loop, std::chrono::milliseconds quiet, DesktopIdle desktopIdle,
                 std::function<void()> released)
    : loop_(std::move(loop)),
      quiet_(std::max(quiet, std::chrono::milliseconds(0))),
      step_(std::max(quiet_ / 4, std::chrono::milliseconds(1))),
      desktopIdle_(std::move(desktopIdle)),
      released_(std::move(released)) {}

void KeyHold::start() {
    if (started_)
        return;
    started_ = true;
    if (quiet_.count() == 0)
        return;
    held_ = true;
    timer_ = loop_->startRepeating(step_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock())
            check();
    });
}

void KeyHold::keyPressed() {
    if (held_)
        quietSteps_ = 0;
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
    // its own tick); the release may end the hold's owner, so it comes
    // last.
    loop_->post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock())
            timer_.reset();
    });
    if (const std::function<void()> released = released_)
        released();
}

} // namespace tallowick
