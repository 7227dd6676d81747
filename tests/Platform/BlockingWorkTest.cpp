#include "TallowickKit/Platform/BlockingWork.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace tallowick;

namespace {

// A result type that cannot be default-constructed, like most records.
struct Named {
    explicit Named(std::string text) : text(std::move(text)) {}
    std::string text;
};

TEST(BlockingWork, ReturnsValuesWithoutADefaultConstructorAndRunsOffTheCallersThread)
{
    asio::io_context context;
    std::optional<Named> got;
    std::thread::id workThread;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto work = [&] {
                workThread = std::this_thread::get_id();
                return Named("done");
            };
            got.emplace(co_await runBlocking(std::move(work)));
        },
        asio::detached);
    context.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "done");
    EXPECT_NE(workThread, std::this_thread::get_id());
}

TEST(BlockingWork, WorkReturningNothingAndWorkThatThrows)
{
    asio::io_context context;
    int sideEffect = 0;
    std::string caught;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto work = [&] { sideEffect = 7; };
            co_await runBlocking(std::move(work));
            auto failing = [] { throw std::runtime_error("no disk"); };
            try {
                co_await runBlocking(std::move(failing));
            } catch (const std::runtime_error& error) {
                caught = error.what();
            }
            auto failingValue = []() -> Named { throw std::runtime_error("no value"); };
            try {
                (void)co_await runBlocking(std::move(failingValue));
            } catch (const std::runtime_error& error) {
                caught += std::string(", ") + error.what();
            }
        },
        asio::detached);
    context.run();
    EXPECT_EQ(sideEffect, 7);
    EXPECT_EQ(caught, "no disk, no value");
}

// The loop may be destroyed the moment run() returns: the pool thread must
// not still hold a share of its work, or of a strand of it, then. Repeated,
// on the loop and on a strand, for work and for a coroutine run on the
// pool, so that a release on the wrong thread shows up under the address
// sanitizer.
TEST(BlockingWork, TheLoopMayGoAsSoonAsItRunsOutOfWork)
{
    auto onPool = [](int round) -> asio::awaitable<int> { co_return round; };
    int answered = 0;
    for (int round = 0; round < 1200; ++round) {
        auto context = std::make_unique<asio::io_context>(1);
        auto awaitAnswer = [&answered, &onPool, round]() -> asio::awaitable<void> {
            if (round % 4 < 2) {
                auto work = [round] { return round; };
                answered += co_await runBlocking(std::move(work)) == round;
            } else {
                answered += co_await runOnPool(onPool(round)) == round;
            }
        };
        if (round % 2)
            asio::co_spawn(asio::make_strand(*context), awaitAnswer(), asio::detached);
        else
            asio::co_spawn(*context, awaitAnswer(), asio::detached);
        context->run();
        context.reset();
    }
    EXPECT_EQ(answered, 1200);
}

// A coroutine run on the pool runs there, its answer (without a default
// constructor) or what it threw coming back to the awaiting side.
TEST(BlockingWork, ACoroutineRunsOnThePoolAndHandsBackItsAnswerOrItsError)
{
    asio::io_context context;
    std::optional<Named> got;
    std::thread::id poolThread;
    std::string caught;
    auto named = [&poolThread]() -> asio::awaitable<Named> {
        poolThread = std::this_thread::get_id();
        co_return Named("done");
    };
    auto failing = []() -> asio::awaitable<void> { throw std::runtime_error("no disk"); co_return; };
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            got.emplace(co_await runOnPool(named()));
            try {
                co_await runOnPool(failing());
            } catch (const std::runtime_error& error) {
                caught = error.what();
            }
        },
        asio::detached);
    context.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "done");
    EXPECT_NE(poolThread, std::this_thread::get_id());
    EXPECT_EQ(caught, "no disk");
}

// Work on the pool counts until its completion has been handed to its loop,
// whether or not the loop has run it yet: a loop left with no count may be
// destroyed. The same for a coroutine run on the pool, from its start.
TEST(BlockingWork, WorkCountsUntilItsCompletionIsHandedToItsLoop)
{
    for (const bool coroutine : {false, true}) {
        SCOPED_TRACE(coroutine ? "a coroutine" : "work");
        asio::io_context context;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> started;
        std::future<void> running = started.get_future();
        bool resumed = false;
        const std::size_t before = blockingWorkUnderWay();
        auto work = [&started, released] {
            started.set_value();
            released.wait();
        };
        auto onPool = [](std::promise<void>& started, const std::shared_future<void>& released) -> asio::awaitable<void> {
            started.set_value();
            released.wait();
            co_return;
        };
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                if (coroutine)
                    co_await runOnPool(onPool(started, released));
                else
                    co_await runBlocking(work);
                resumed = true;
            },
            asio::detached);
        context.poll();
        running.wait();
        EXPECT_EQ(blockingWorkUnderWay(), before + 1);
        release.set_value();
        // Handed over, not yet run: the loop has not run since.
        while (blockingWorkUnderWay() != before)
            std::this_thread::yield();
        EXPECT_FALSE(resumed);
        context.run();
        EXPECT_TRUE(resumed);
    }
}

}  // namespace
