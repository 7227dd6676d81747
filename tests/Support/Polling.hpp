#pragma once

// Waiting for something another process does: the condition is asked
// again every 20 ms until it holds or the time passes.

#include <chrono>
#include <functional>

namespace tallowick::test {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

} // namespace tallowick::test
