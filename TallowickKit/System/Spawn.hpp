#pragma once

// Starting a coroutine that nobody awaits, without losing what it throws:
// the failure is logged as "<what> failed: <reason>" (category daemon unless
// given). Use it in place of asio::detached.
//
//     spawnLogged(executor, "Configuration poll", poll(), LogCategory::config);

#include "TallowickKit/Logging/Log.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <string>

namespace tallowick {

void spawnLogged(asio::any_io_executor executor, std::string what, asio::awaitable<void> work,
                 LogCategory category = LogCategory::daemon, Log* log = nullptr);

} // namespace tallowick
