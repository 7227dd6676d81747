/*
 * Tests two clocks. ManualClock moves time only when advance() or set() is called and posts the
 * callbacks of due timers to an asio executor. SystemClock runs real timers. Each ManualClock test
 * steps the clock, calls settle to run whatever was posted, and then checks callback counts and
 * order, pendingTimers and monotonicSeconds. A separate test pins how clampedDelay handles
 * negative, NaN and huge delays.
 */
#include "TallowickKit/Model/Clock.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace tallowick;

namespace {

// Runs what is posted; a context that ran out of work needs a restart first.
void settle(asio::io_context& context)
{
    context.restart();
    // poll runs only handlers that are already ready and never blocks, so callbacks whose timers
    // are not yet due stay queued.
    context.poll();
}

// Timers fire only on advance(), and their callbacks run only when the
// executor runs: a daemon test steps through hours without sleeping.
TEST(ManualClock, OneShotTimerFiresOnceWhenItsTimeHasPassed)
{
    asio::io_context context;
    ManualClock clock(Date{100});
    int fired = 0;
    auto timer = clock.startTimer(context.get_executor(), 10, [&] { ++fired; });
    clock.advance(9.5);
    settle(context);
    EXPECT_EQ(fired, 0);
    clock.advance(0.5);
    EXPECT_EQ(fired, 0) << "a firing runs on its executor, not inside advance()";
    settle(context);
    EXPECT_EQ(fired, 1);
    clock.advance(100);
    settle(context);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClock, RepeatingTimerFiresOnceForEveryDueTimePassed)
{
    asio::io_context context;
    ManualClock clock(Date{0});
    int ticks = 0;
    auto timer = clock.startRepeating(context.get_executor(), 5, 30, [&] { ++ticks; });
    clock.advance(4);
    settle(context);
    EXPECT_EQ(ticks, 0);
    clock.advance(66);  // due at 5, 35 and 65
    settle(context);
    EXPECT_EQ(ticks, 3);
    EXPECT_DOUBLE_EQ(clock.now().secondsSinceReference, 70);
    EXPECT_EQ(clock.pendingTimers(), 1u);
}

TEST(ManualClock, DestroyingATimerCancelsEvenAFiringAlreadyPosted)
{
    asio::io_context context;
    ManualClock clock;
    int fired = 0;
    auto timer = clock.startTimer(context.get_executor(), 1, [&] { ++fired; });
    clock.advance(2);
    timer.reset();
    settle(context);
    EXPECT_EQ(fired, 0);
}

TEST(ManualClock, TimersFireInOrderOfTheirDueTimes)
{
    asio::io_context context;
    ManualClock clock;
    std::vector<int> order;
    auto late = clock.startTimer(context.get_executor(), 20, [&] { order.push_back(20); });
    auto early = clock.startTimer(context.get_executor(), 10, [&] { order.push_back(10); });
    auto tie = clock.startTimer(context.get_executor(), 20, [&] { order.push_back(21); });
    clock.advance(30);
    settle(context);
    EXPECT_EQ(order, (std::vector<int>{10, 20, 21}));
}

TEST(ManualClock, SleepResumesTheCoroutineAfterTheTimeHasPassed)
{
    asio::io_context context;
    ManualClock clock(Date{0});
    bool woke = false;
    double wokeAt = -1;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await clock.sleep(2);
            woke = true;
            wokeAt = clock.now().secondsSinceReference;
        },
        asio::detached);
    settle(context);
    EXPECT_FALSE(woke);
    EXPECT_EQ(clock.pendingTimers(), 1u);
    clock.advance(1.9);
    settle(context);
    EXPECT_FALSE(woke);
    clock.advance(0.2);
    settle(context);
    EXPECT_TRUE(woke);
    EXPECT_DOUBLE_EQ(wokeAt, 2.1);
}

TEST(ManualClock, HostileDelaysAreClamped)
{
    EXPECT_EQ(Clock::clampedDelay(-5).count(), 0);
    EXPECT_EQ(Clock::clampedDelay(std::nan("")).count(), 0);
    EXPECT_EQ(Clock::clampedDelay(1e300), Clock::clampedDelay(10.0 * 365 * 86400));
    EXPECT_EQ(Clock::clampedDelay(1.5), std::chrono::milliseconds(1500));
}

// Setting the date is not time passing: deadlines kept on the monotonic
// seconds stay where they were; advancing moves both by as much.
TEST(ManualClock, SettingTheDateLeavesTheMonotonicSecondsAlone)
{
    asio::io_context context;
    ManualClock clock(Date{1000});
    EXPECT_DOUBLE_EQ(clock.monotonicSeconds(), 0);
    clock.advance(30);
    EXPECT_DOUBLE_EQ(clock.monotonicSeconds(), 30);
    // Setting the date back an hour and then forward a day both leave the monotonic seconds at 30.
    clock.set(Date{1030 - 3600});
    EXPECT_DOUBLE_EQ(clock.monotonicSeconds(), 30);
    clock.set(Date{1030 + 86400});
    EXPECT_DOUBLE_EQ(clock.monotonicSeconds(), 30);
    // Stopping at due times on the way counts each step once.
    auto timer = clock.startRepeating(context.get_executor(), 1, 1, [] {});
    clock.advance(5.5);
    EXPECT_DOUBLE_EQ(clock.monotonicSeconds(), 35.5);
    EXPECT_DOUBLE_EQ(clock.now().secondsSinceReference, 1030 + 86400 + 5.5);
}

TEST(SystemClock, MonotonicSecondsNeverGoBack)
{
    const Clock& clock = SystemClock::shared();
    double last = clock.monotonicSeconds();
    EXPECT_GT(last, 0);
    for (int i = 0; i < 1000; ++i) {
        const double now = clock.monotonicSeconds();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(SystemClock, TimersAndSleepRunOnTheGivenExecutor)
{
    asio::io_context context;
    const Clock& clock = SystemClock::shared();
    int ticks = 0;
    bool slept = false;
    std::unique_ptr<ClockTimer> repeating;
    repeating = clock.startRepeating(context.get_executor(), 0.001, 0.001, [&] {
        if (++ticks == 3)
            repeating.reset();  // a callback may end its own timer
    });
    int once = 0;
    auto oneShot = clock.startTimer(context.get_executor(), 0.002, [&] { ++once; });
    auto cancelled = clock.startTimer(context.get_executor(), 0.001, [&] { ADD_FAILURE() << "cancelled timer fired"; });
    cancelled.reset();
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await clock.sleep(0.01);
            slept = true;
        },
        asio::detached);
    context.run_for(std::chrono::seconds(5));
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(once, 1);
    EXPECT_TRUE(slept);
}

}  // namespace
