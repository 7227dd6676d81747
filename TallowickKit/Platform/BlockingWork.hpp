#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace tallowick {

// The pool on which the machine readers do work that blocks (directory
// scans, file parsing, HTTPS requests), so that an actor awaiting them keeps
// serving others.
asio::thread_pool& blockingPool();

namespace detail {
template <typename Work>
struct RunOnPool {
    using Result = std::invoke_result_t<Work&>;
    Work work;

    template <typename Handler>
    void operator()(Handler handler) {
        // The awaiting side's loop must keep running until the answer is back.
        auto resumeOn = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(blockingPool(), [work = std::move(work), handler = std::move(handler), resumeOn]() mutable {
            std::exception_ptr error;
            Result result{};
            try {
                result = work();
            } catch (...) {
                error = std::current_exception();
            }
            asio::post(resumeOn, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                std::move(handler)(error, std::move(result));
            });
        });
    }
};
} // namespace detail

// Runs work on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result (or the exception work threw). Not itself a
// coroutine: GCC 12 destroys lambdas held in coroutine parameters twice.
// Callers should name the work before awaiting, for the same reason.
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> runBlocking(Work work) {
    using Result = std::invoke_result_t<Work&>;
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
        detail::RunOnPool<Work>{std::move(work)}, asio::use_awaitable);
}

} // namespace tallowick
