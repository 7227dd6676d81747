// The periodic tick, watched paths and network matches.

#include "tallowickd/Engine.hpp"

namespace tallowick {

asio::awaitable<void> Engine::tick()
{
    co_return;
}

asio::awaitable<void> Engine::sweepPaths(bool)
{
    co_return;
}

asio::awaitable<void> Engine::evaluateNetwork(bool)
{
    // What condition evaluation reads of the Wi-Fi name follows each
    // network evaluation.
    ssidSnapshot_->set(lastSSID_);
    co_return;
}

} // namespace tallowick
