#pragma once

// The daemon's own event sources, as plain callbacks that know nothing of
// workflows: the periodic tick now; network and power changes join later.
// Callbacks run on the engine's executor; start() is called once, after the
// callbacks are set.

#include "TallowickKit/Model/Clock.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace tallowick {

class TriggerHub {
public:
    // The first tick comes this long after start().
    static constexpr double firstTickSeconds = 5;

    TriggerHub(asio::any_io_executor executor, const Clock& clock);

    std::function<void()> onNetworkChange;
    std::function<void()> onPowerChange;
    std::function<void()> onTick;

    // Starts the tick: 5 s from now, then every `tickInterval` seconds.
    void start(double tickInterval);

private:
    asio::any_io_executor executor_;
    const Clock& clock_;
    std::unique_ptr<ClockTimer> tickTimer_;
};

} // namespace tallowick
