/*
 * Polls on the steady clock, which changes to the wall clock do not move. The condition is asked
 * before each deadline check, so a zero timeout still asks it once.
 */
#include "Support/Polling.hpp"

#include <thread>

namespace tallowick::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace tallowick::test
