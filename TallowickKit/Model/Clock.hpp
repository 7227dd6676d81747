#pragma once

#include "TallowickKit/Model/Date.hpp"

#include <atomic>

namespace tallowick {

// Where "now" comes from. Everything that waits or compares with the current
// time takes a Clock, so tests move time by hand instead of sleeping.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
};

// The wall clock of the machine.
class SystemClock final : public Clock {
public:
    Date now() const override;
    // One shared instance for code that has no clock injected.
    static const SystemClock& shared();
};

// A clock that only moves when told to; safe to read from other threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{}) : current_(start.secondsSinceReference) {}
    Date now() const override { return Date{current_.load()}; }
    void set(Date date) { current_.store(date.secondsSinceReference); }
    void advance(double seconds)
    {
        double expected = current_.load();
        while (!current_.compare_exchange_weak(expected, expected + seconds)) {
        }
    }

private:
    std::atomic<double> current_;
};

}  // namespace tallowick
