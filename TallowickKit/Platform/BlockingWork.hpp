#pragma once

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tallowick {

// The pool on which the machine readers do work that blocks (directory
// scans, file parsing, HTTPS requests), so that an actor awaiting them keeps
// serving others.
asio::thread_pool& blockingPool();

namespace detail {
// Work that returns a value hands it back in an optional, so the result type
// needs no default constructor; work that returns nothing resumes with the
// error alone.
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
            if constexpr (std::is_void_v<Result>) {
                try {
                    work();
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(resumeOn, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            } else {
                std::optional<Result> result;
                try {
                    result.emplace(work());
                } catch (...) {
                    error = std::current_exception();
                }
                asio::post(resumeOn, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
            }
        });
    }
};

// An answer is there whenever no error was raised (use_awaitable rethrows
// the error before this resumes).
template <typename Result>
asio::awaitable<Result> unwrapBlocking(asio::awaitable<std::optional<Result>> answer) {
    std::optional<Result> result = co_await std::move(answer);
    co_return std::move(*result);
}
} // namespace detail

// Runs work on the blocking pool and resumes the awaiting coroutine on its
// own executor with the result (or the exception work threw). Work may
// return nothing, or a type without a default constructor. Not itself a
// coroutine: GCC 12 destroys lambdas held in coroutine parameters twice.
// Callers should name the work before awaiting, for the same reason.
//
//     auto load = [paths] { return ConfigMerger::loadManagedPreferences(paths, std::nullopt); };
//     Configuration config = co_await runBlocking(std::move(load));
template <typename Work>
asio::awaitable<std::invoke_result_t<Work&>> runBlocking(Work work) {
    using Result = std::invoke_result_t<Work&>;
    if constexpr (std::is_void_v<Result>) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
            detail::RunOnPool<Work>{std::move(work)}, asio::use_awaitable);
    } else {
        return detail::unwrapBlocking<Result>(
            asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
                detail::RunOnPool<Work>{std::move(work)}, asio::use_awaitable));
    }
}

} // namespace tallowick
