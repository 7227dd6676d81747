#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace tallowick::testing {

// Runs one coroutine to its end on a private event loop and returns its result.
template <typename T>
T runAwaitable(asio::awaitable<T> work) {
    asio::io_context context;
    auto result = asio::co_spawn(context, std::move(work), asio::use_future);
    context.run();
    return result.get();
}

} // namespace tallowick::testing
