#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tallowick {

// The pool on which the machine readers do work that blocks (directory
// scans, file parsing, HTTPS requests), so that an actor awaiting them keeps
// serving others.
asio::thread_pool& blockingPool();

namespace detail {
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> callOnPool(Work work) {
    co_return work();
}
} // namespace detail

// Runs work on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result (or the exception work threw).
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> runBlocking(Work work) {
    auto task = asio::co_spawn(blockingPool(), detail::callOnPool(std::move(work)), asio::use_awaitable);
    co_return co_await std::move(task);
}

} // namespace tallowick
