#pragma once

#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace tallowick {

// The pool on which the machine readers do work that blocks (directory
// scans, file parsing, HTTPS requests), so that an actor awaiting them keeps
// serving others; it has blockingPoolThreads threads.
asio::thread_pool& blockingPool();
constexpr std::size_t blockingPoolThreads = 4;

// How many runBlocking calls have work on the pool or a completion not yet
// handed to their loop. A loop that owns coroutines awaiting such work must
// not be destroyed before it is 0: the completion is posted to it.
std::size_t blockingWorkUnderWay();

namespace detail {
std::atomic<std::size_t>& blockingWorkCount();
} // namespace detail

namespace detail {

// Resumes the awaiting side with `completion`, from a pool thread.
// `keepAlive` is a tracked executor of the awaiting side: until it is
// released, that loop cannot run out of work and end. It travels inside the
// completion and is released there, on the loop, after the completion ran;
// released on the pool thread, it could be the loop's last work, and the
// loop could end and be destroyed while the pool thread still touched it.
// The post itself goes through an untracked copy, which may still share
// state with the loop (a strand's implementation); so the completion also
// waits until the pool thread has dropped that copy before it lets go of
// `keepAlive`. By then the pool thread has long left post(): the wait is
// for a few instructions, and in practice never taken.
template <typename Executor, typename Completion>
void resumeAwaiter(Executor keepAlive, Completion completion)
{
    auto handedOver = std::make_shared<std::atomic<bool>>(false);
    {
        auto resumeOn = asio::prefer(keepAlive, asio::execution::outstanding_work.untracked);
        asio::post(resumeOn, [completion = std::move(completion), keepAlive = std::move(keepAlive),
                              handedOver]() mutable {
            std::move(completion)();
            while (!handedOver->load(std::memory_order_acquire))
                std::this_thread::yield();
            const auto released = std::move(keepAlive);
        });
    }
    handedOver->store(true, std::memory_order_release);
}

// Work that returns a value hands it back in an optional, so the result type
// needs no default constructor; work that returns nothing resumes with the
// error alone.
template <typename Work>
struct RunOnPool {
    using Result = std::invoke_result_t<Work&>;
    Work work;

    template <typename Handler>
    void operator()(Handler handler) {
        auto keepAlive = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        blockingWorkCount().fetch_add(1, std::memory_order_relaxed);
        // Counted until the completion has been handed to the awaiting loop.
        struct Uncount {
            ~Uncount() { blockingWorkCount().fetch_sub(1, std::memory_order_release); }
        };
        asio::post(blockingPool(), [work = std::move(work), handler = std::move(handler),
                                    keepAlive = std::move(keepAlive)]() mutable {
            const Uncount uncount;
            std::exception_ptr error;
            if constexpr (std::is_void_v<Result>) {
                try {
                    work();
                } catch (...) {
                    error = std::current_exception();
                }
                resumeAwaiter(std::move(keepAlive),
                              [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            } else {
                std::optional<Result> result;
                try {
                    result.emplace(work());
                } catch (...) {
                    error = std::current_exception();
                }
                resumeAwaiter(std::move(keepAlive), [handler = std::move(handler), error,
                                                     result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
            }
        });
    }
};

// An awaitable's answer in an optional, so that what co_spawn hands back
// when it throws needs no default constructor.
template <typename Result>
asio::awaitable<std::optional<Result>> answerOf(asio::awaitable<Result> work) {
    co_return co_await std::move(work);
}

// Runs an awaitable on a strand of the pool, counted and handed back as
// RunOnPool hands back its work's result.
template <typename Result>
struct SpawnOnPool {
    asio::awaitable<Result> work;

    template <typename Handler>
    void operator()(Handler handler) {
        auto keepAlive = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        blockingWorkCount().fetch_add(1, std::memory_order_relaxed);
        auto onPool = asio::make_strand(blockingPool().get_executor());
        // Counted until the completion has been handed to the awaiting loop.
        if constexpr (std::is_void_v<Result>) {
            auto answered = [handler = std::move(handler), keepAlive = std::move(keepAlive)](
                                std::exception_ptr error) mutable {
                resumeAwaiter(std::move(keepAlive),
                              [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
                blockingWorkCount().fetch_sub(1, std::memory_order_release);
            };
            asio::co_spawn(onPool, std::move(work), asio::bind_executor(onPool, std::move(answered)));
        } else {
            auto answered = [handler = std::move(handler), keepAlive = std::move(keepAlive)](
                                std::exception_ptr error, std::optional<Result> result) mutable {
                resumeAwaiter(std::move(keepAlive), [handler = std::move(handler), error,
                                                     result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
                blockingWorkCount().fetch_sub(1, std::memory_order_release);
            };
            asio::co_spawn(onPool, answerOf(std::move(work)), asio::bind_executor(onPool, std::move(answered)));
        }
    }
};

// An answer is there whenever no error was raised (use_awaitable rethrows
// the error before this resumes).
template <typename Result>
asio::awaitable<Result> unwrapBlocking(asio::awaitable<std::optional<Result>> answer) {
    std::optional<Result> result = co_await std::move(answer);
    co_return std::move(*result);
}

// Starts an initiation that answers (error) or (error, optional result) and
// awaits it as an awaitable of the result.
template <typename Result, typename Initiation>
asio::awaitable<Result> awaitOnPool(Initiation initiation) {
    if constexpr (std::is_void_v<Result>) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(std::move(initiation),
                                                                                             asio::use_awaitable);
    } else {
        return unwrapBlocking<Result>(
            asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
                std::move(initiation), asio::use_awaitable));
    }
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
    return detail::awaitOnPool<std::invoke_result_t<Work&>>(detail::RunOnPool<Work>{std::move(work)});
}

// Runs a coroutine on a strand of the blocking pool (work that awaits
// between its blocking parts, such as a condition whose scripts run one
// after another) and resumes the awaiting coroutine on its own executor
// with its answer (or what it threw). It counts as blocking work from the
// start until the answer is handed to the awaiting loop, as runBlocking's
// work does, so a loop that ends right after the answer came back is never
// touched again. The coroutine's frame must not refer to anything that
// lives on the awaiting side's loop alone.
//
//     bool holds = co_await runOnPool(evaluator.evaluate(std::move(condition)));
template <typename Result>
asio::awaitable<Result> runOnPool(asio::awaitable<Result> work) {
    return detail::awaitOnPool<Result>(detail::SpawnOnPool<Result>{std::move(work)});
}

} // namespace tallowick
