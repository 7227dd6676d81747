#pragma once

// Waiting for something another process does: the condition is asked
// again every 20 ms until it holds or the time passes. The time only stops
// a hang: a machine busy with other work, running the sanitized programs,
// can take many times an idle one's.

#include <chrono>
#include <functional>

namespace tallowick::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(120));

} // namespace tallowick::test
