#include "tallowickd/TriggerHub.hpp"

namespace tallowick {

TriggerHub::TriggerHub(asio::any_io_executor executor, const Clock& clock)
    : executor_(std::move(executor)), clock_(clock)
{
}

void TriggerHub::start(double tickInterval)
{
    tickTimer_ = clock_.startRepeating(executor_, firstTickSeconds, tickInterval, [this] {
        if (onTick)
            onTick();
    });
}

} // namespace tallowick
