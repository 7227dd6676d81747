#pragma once

// The dialog core's main loop on Qt's event loop: precise one-second timers
// (the coarse default drifts by up to 5 %) and work posted to the
// application object's thread.

#include "TallowickUI/Model/MainLoop.hpp"

namespace tallowick {

class QtMainLoop final : public MainLoop {
public:
    std::unique_ptr<Timer> startRepeating(std::chrono::milliseconds interval, std::function<void()> tick) override;

    // Needs the application object; without one the task is dropped.
    void post(std::function<void()> task) override;
};

} // namespace tallowick
