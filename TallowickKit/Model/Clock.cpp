/*
 * Provides two clocks behind one interface. SystemClock runs real asio steady timers and reads the
 * wall clock and the boot-time clock. ManualClock keeps its own date and monotonic seconds and
 * fires timers only when advance is called. Both clamp delays to between zero and ten years and
 * give repeating timers at least one millisecond between firings. Each timer belongs to the
 * returned ClockTimer handle, and destroying the handle cancels it; the handle and the pending
 * wait share the timer state (SteadyState or Entry) through shared_ptr, so either may end first.
 */
#include "TallowickKit/Model/Clock.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <time.h>

namespace tallowick {

namespace {

constexpr double tenYears = 10.0 * 365 * 86400;
// Floor for repeat intervals, so a zero or negative interval repeats every millisecond instead of
// firing endlessly at one instant.
constexpr double shortestInterval = 0.001;

// NaN and negatives become zero, and anything above ten years is capped at ten years.
double sanitizedSeconds(double seconds)
{
    if (std::isnan(seconds) || seconds < 0)
        return 0;
    return std::min(seconds, tenYears);
}

// The state of one real timer, shared by the handle and the pending wait so
// that either may go first.
struct SteadyState {
    SteadyState(asio::any_io_executor executor, std::function<void()> fire, std::chrono::nanoseconds interval)
        : executor(executor), timer(executor), fire(std::move(fire)), interval(interval)
    {
    }
    asio::any_io_executor executor;
    asio::steady_timer timer;
    std::function<void()> fire;
    std::chrono::nanoseconds interval;  // zero for a one-shot timer
    // Set from whichever thread destroys the handle, hence atomic; timer and fire are touched only
    // on executor.
    std::atomic<bool> cancelled{false};
};

// Each wait captures the shared state, keeping it alive until the handler runs, even after the
// handle is gone.
void arm(const std::shared_ptr<SteadyState>& state)
{
    state->timer.async_wait([state](const asio::error_code& error) {
        // A cancel from the handle's destructor arrives as an error. The flag also stops a handler
        // that was already queued when cancel ran.
        if (error || state->cancelled.load())
            return;
        if (state->interval.count() > 0) {
            // The next expiry counts from the previous expiry, not from now, so a slow callback
            // does not shift later firings. Re-arming before the call lets a handle destroyed
            // inside fire cancel that next wait.
            state->timer.expires_at(state->timer.expiry() + state->interval);
            arm(state);
        }
        // Copied: the callback may destroy its own handle.
        const std::function<void()> fire = state->fire;
        fire();
    });
}

class SteadyTimerHandle final : public ClockTimer {
public:
    explicit SteadyTimerHandle(std::shared_ptr<SteadyState> state) : state_(std::move(state)) {}
    ~SteadyTimerHandle() override
    {
        // Set at once, so a wait that is already queued does nothing even before the dispatched
        // cancel runs.
        state_->cancelled.store(true);
        // The timer itself is touched only on its executor.
        asio::dispatch(state_->executor, [state = state_] {
            state->timer.cancel();
            // Clearing fire releases what the callback captured; the local copy in arm keeps a
            // running call alive.
            state->fire = nullptr;
        });
    }

private:
    std::shared_ptr<SteadyState> state_;
};

std::unique_ptr<ClockTimer> startSteady(asio::any_io_executor executor, double delaySeconds,
                                        std::chrono::nanoseconds interval, std::function<void()> fire)
{
    auto state = std::make_shared<SteadyState>(executor, std::move(fire), interval);
    // The delay is clamped on the caller's thread and the expiry is set on the executor. A handle
    // destroyed before this runs leaves the timer unarmed.
    asio::dispatch(executor, [state, delay = Clock::clampedDelay(delaySeconds)] {
        if (state->cancelled.load())
            return;
        state->timer.expires_after(delay);
        arm(state);
    });
    return std::make_unique<SteadyTimerHandle>(std::move(state));
}

}  // namespace

// Example: -5 and NaN give 0 ns, 1.5 gives 1500000000 ns, and anything above ten years gives ten
// years.
std::chrono::nanoseconds Clock::clampedDelay(double seconds)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(sanitizedSeconds(seconds)));
}

// MARK: - SystemClock

Date SystemClock::now() const
{
    return Date::fromTimePoint(std::chrono::system_clock::now());
}

std::unique_ptr<ClockTimer> SystemClock::startTimer(asio::any_io_executor executor, double delaySeconds,
                                                    std::function<void()> fire) const
{
    // An interval of zero tells arm not to re-arm.
    return startSteady(std::move(executor), delaySeconds, std::chrono::nanoseconds::zero(), std::move(fire));
}

std::unique_ptr<ClockTimer> SystemClock::startRepeating(asio::any_io_executor executor, double firstDelaySeconds,
                                                        double intervalSeconds, std::function<void()> fire) const
{
    // Example: an interval of 0 becomes 1 ms, while the first delay may still be zero.
    const auto interval = clampedDelay(std::max(intervalSeconds, shortestInterval));
    return startSteady(std::move(executor), firstDelaySeconds, interval, std::move(fire));
}

asio::awaitable<void> SystemClock::sleep(double seconds) const
{
    // Uses its own timer on the coroutine's executor, with no ClockTimer handle.
    asio::steady_timer timer(co_await asio::this_coro::executor, clampedDelay(seconds));
    co_await timer.async_wait(asio::use_awaitable);
}

double SystemClock::monotonicSeconds() const
{
    // The boot time clock is the monotonic clock plus the time spent
    // suspended: a time-out still ends on time after the lid was closed.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

const SystemClock& SystemClock::shared()
{
    // Built once on first use and shared by every caller.
    static const SystemClock clock;
    return clock;
}

// MARK: - ManualClock

struct ManualClock::Entry {
    // Absolute date seconds at which the entry fires, compared with current_ in advance.
    double due = 0;
    double interval = 0;  // zero for a one-shot timer
    // Breaks ties between equal due values, lowest first; a repeating entry takes a fresh number
    // each time it fires.
    std::uint64_t order = 0;
    asio::any_io_executor executor;
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::function<void()> fire;  // guarded by `lock`

    // Copies fire under the lock, so a handle destroyed on another thread cannot clear it
    // mid-call. The call then runs outside the lock, so the callback may destroy its own handle
    // without deadlock.
    void runIfLive()
    {
        std::function<void()> copy;
        {
            const std::lock_guard guard(lock);
            if (cancelled.load())
                return;
            copy = fire;
        }
        if (copy)
            copy();
    }
};

namespace {

class ManualTimerHandle final : public ClockTimer {
public:
    explicit ManualTimerHandle(std::shared_ptr<ManualClock::Entry> entry) : entry_(std::move(entry)) {}
    ~ManualTimerHandle() override
    {
        // Declared before the guard, so the swapped-out callback is destroyed only after the lock
        // is released.
        std::function<void()> released;
        const std::lock_guard guard(entry_->lock);
        entry_->cancelled.store(true);
        released.swap(entry_->fire);
    }

private:
    std::shared_ptr<ManualClock::Entry> entry_;
};

}  // namespace

ManualClock::~ManualClock() = default;

std::unique_ptr<ClockTimer> ManualClock::add(asio::any_io_executor executor, double delaySeconds,
                                             double intervalSeconds, std::function<void()> fire) const
{
    auto entry = std::make_shared<Entry>();
    entry->due = current_.load() + sanitizedSeconds(delaySeconds);
    // Stored as given: startTimer passes 0 for one-shot, and startRepeating passes an interval
    // already floored and clamped.
    entry->interval = intervalSeconds;
    entry->executor = std::move(executor);
    entry->fire = std::move(fire);
    {
        const std::lock_guard guard(lock_);
        entry->order = nextOrder_++;
        entries_.push_back(entry);
    }
    return std::make_unique<ManualTimerHandle>(std::move(entry));
}

std::unique_ptr<ClockTimer> ManualClock::startTimer(asio::any_io_executor executor, double delaySeconds,
                                                    std::function<void()> fire) const
{
    return add(std::move(executor), delaySeconds, 0, std::move(fire));
}

std::unique_ptr<ClockTimer> ManualClock::startRepeating(asio::any_io_executor executor, double firstDelaySeconds,
                                                        double intervalSeconds, std::function<void()> fire) const
{
    return add(std::move(executor), firstDelaySeconds, sanitizedSeconds(std::max(intervalSeconds, shortestInterval)),
               std::move(fire));
}

asio::awaitable<void> ManualClock::sleep(double seconds) const
{
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, executor, seconds](auto handler) {
            // The handler moves into a shared_ptr so the copyable std::function can hold it. It is
            // called at most once, because a one-shot entry is erased before its callback is
            // posted.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            // Nobody holds the handle: a sleep cannot be cancelled, and the
            // entry stays with the clock until it is due.
            auto entry = std::make_shared<Entry>();
            entry->due = current_.load() + sanitizedSeconds(seconds);
            entry->executor = executor;
            entry->fire = [shared] { std::move(*shared)(); };
            const std::lock_guard guard(lock_);
            entry->order = nextOrder_++;
            entries_.push_back(std::move(entry));
        },
        asio::use_awaitable);
}

// Fires each live entry due by start+step, one at a time in due order, moving the date to each due
// before posting that entry's callback. Example: with the date at 0 and a repeating entry due at 1
// every 1, advance(3.5) posts at dates 1, 2 and 3 and leaves the entry due at 4.
void ManualClock::advance(double seconds)
{
    const double step = sanitizedSeconds(seconds);
    const double start = current_.load();
    const double monotonicStart = monotonic_.load();
    const double target = start + step;
    // The monotonic seconds follow the date's steps, and end exactly `step`
    // further on, whatever rounding the date's larger numbers bring.
    const auto moveForwardTo = [&](double date) {
        if (date <= current_.load())
            return;
        current_.store(date);
        monotonic_.store(monotonicStart + std::min(step, date - start));
    };
    for (;;) {
        std::shared_ptr<Entry> next;
        {
            const std::lock_guard guard(lock_);
            // Pruned on every pass, so entries cancelled meanwhile on another thread are dropped
            // too.
            std::erase_if(entries_, [](const std::shared_ptr<Entry>& entry) { return entry->cancelled.load(); });
            for (const auto& entry : entries_) {
                if (entry->due > target)
                    continue;
                // Picks the earliest entry not past target, breaking ties by order.
                if (!next || entry->due < next->due || (entry->due == next->due && entry->order < next->order))
                    next = entry;
            }
            if (!next)
                break;
            // The date never moves backward; an entry due before the current date fires without
            // moving it.
            moveForwardTo(next->due);
            if (next->interval > 0) {
                next->due += next->interval;
                // A fresh order puts it behind other entries that are now due at the same moment.
                next->order = nextOrder_++;
            } else {
                std::erase(entries_, next);
            }
        }
        // Posted outside lock_, so callbacks run later on their executor and may add or cancel
        // timers; none runs inside advance.
        asio::post(next->executor, [next] { next->runIfLive(); });
    }
    moveForwardTo(target);
    // Ends the monotonic seconds exactly step past start, even when no timer moved them.
    monotonic_.store(monotonicStart + step);
}

std::size_t ManualClock::pendingTimers() const
{
    const std::lock_guard guard(lock_);
    // Sleeps count too, since they are entries; cancelled entries that stay in the list until the
    // next advance are skipped.
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) {
        return !entry->cancelled.load();
    }));
}

}  // namespace tallowick
