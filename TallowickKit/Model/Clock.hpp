#pragma once

// Where "now" comes from, and every wait of the programs. Everything that
// waits or compares with the current time takes a Clock, so tests move time
// by hand instead of sleeping through a delay:
//
//     // production: real timers on the executor
//     co_await clock.sleep(executor, 2.0);
//     auto tick = clock.startRepeating(executor, 5.0, 30.0, [] { ... });
//
//     // tests: nothing fires until the test says time passed
//     ManualClock clock;
//     auto tick = clock.startRepeating(context.get_executor(), 5.0, 30.0, [&] { ++ticks; });
//     clock.advance(35);   // posts the 5 s and the 35 s firings
//     context.poll();      // runs them
//
// Callbacks and resumed sleepers always run on the executor they were given,
// never inside advance() or on a timer thread of their own.

#include "TallowickKit/Model/Date.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tallowick {

// A started timer. Destroying it cancels it: a cancelled timer never calls
// back again, even when its firing was already due.
class ClockTimer {
public:
    virtual ~ClockTimer() = default;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;

    // Seconds since an arbitrary start, on a clock that nobody sets: it
    // moves only forward, never with a change of the date, and counts the
    // time the machine was suspended. Deadlines measured from now (a time-out
    // of so many seconds) are kept on it, so that setting the date neither
    // lengthens nor shortens them.
    virtual double monotonicSeconds() const = 0;

    // Calls `fire` once on `executor`, `delaySeconds` from now.
    virtual std::unique_ptr<ClockTimer> startTimer(asio::any_io_executor executor, double delaySeconds,
                                                   std::function<void()> fire) const = 0;

    // Calls `fire` on `executor` first `firstDelaySeconds` from now, then
    // every `intervalSeconds` (at least a millisecond) after the previous
    // due time, without drift.
    virtual std::unique_ptr<ClockTimer> startRepeating(asio::any_io_executor executor, double firstDelaySeconds,
                                                       double intervalSeconds, std::function<void()> fire) const = 0;

    // Suspends the calling coroutine for `seconds` and resumes it on its own
    // executor.
    virtual asio::awaitable<void> sleep(double seconds) const = 0;

    // A delay as a duration a timer can hold: negative or NaN counts as 0,
    // anything beyond ten years as ten years.
    static std::chrono::nanoseconds clampedDelay(double seconds);
};

// The wall clock of the machine, with timers on Asio's steady clock; its
// monotonic seconds are the kernel's boot time clock (CLOCK_BOOTTIME).
class SystemClock final : public Clock {
public:
    Date now() const override;
    double monotonicSeconds() const override;
    std::unique_ptr<ClockTimer> startTimer(asio::any_io_executor executor, double delaySeconds,
                                           std::function<void()> fire) const override;
    std::unique_ptr<ClockTimer> startRepeating(asio::any_io_executor executor, double firstDelaySeconds,
                                               double intervalSeconds, std::function<void()> fire) const override;
    asio::awaitable<void> sleep(double seconds) const override;

    // One shared instance for code that has no clock injected.
    static const SystemClock& shared();
};

// A clock that only moves when told to. Reading it and starting timers is
// safe from any thread; advance() and set() belong to the test.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{}) : current_(start.secondsSinceReference) {}
    ~ManualClock() override;

    Date now() const override { return Date{current_.load()}; }
    // Starts at 0 and moves only with advance().
    double monotonicSeconds() const override { return monotonic_.load(); }
    std::unique_ptr<ClockTimer> startTimer(asio::any_io_executor executor, double delaySeconds,
                                           std::function<void()> fire) const override;
    std::unique_ptr<ClockTimer> startRepeating(asio::any_io_executor executor, double firstDelaySeconds,
                                               double intervalSeconds, std::function<void()> fire) const override;
    asio::awaitable<void> sleep(double seconds) const override;

    // Moves to `date` without firing anything (time may go backwards), as
    // setting the machine's date does: the monotonic seconds stay.
    void set(Date date) { current_.store(date.secondsSinceReference); }

    // Moves time forward by `seconds` (the monotonic seconds too), stopping
    // at every due time on the way in order, and posts each firing to its
    // executor (a repeating timer may fire several times). Work the firings start runs only when the test
    // runs those executors, so timers they start are due from then on.
    void advance(double seconds);

    // Timers and sleepers still waiting.
    std::size_t pendingTimers() const;

    // What a pending timer or sleep shares with the clock; opaque.
    struct Entry;

private:
    std::unique_ptr<ClockTimer> add(asio::any_io_executor executor, double delaySeconds, double intervalSeconds,
                                    std::function<void()> fire) const;

    std::atomic<double> current_;
    std::atomic<double> monotonic_{0};
    mutable std::mutex lock_;
    mutable std::vector<std::shared_ptr<Entry>> entries_;
    mutable std::uint64_t nextOrder_ = 0;
};

}  // namespace tallowick
