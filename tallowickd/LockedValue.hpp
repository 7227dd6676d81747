#pragma once

#include <mutex>
#include <utility>

namespace tallowick {

// One value read and written only under its lock, each access on its own;
// for the little engine state that other threads read.
template <typename T>
class LockedValue {
public:
    explicit LockedValue(T initial = T{}) : value_(std::move(initial)) {}

    T get() const
    {
        const std::lock_guard guard(lock_);
        return value_;
    }
    void set(T value)
    {
        const std::lock_guard guard(lock_);
        value_ = std::move(value);
    }
    // Sets the new value and returns the old one, in one step.
    T exchange(T value)
    {
        const std::lock_guard guard(lock_);
        return std::exchange(value_, std::move(value));
    }

private:
    mutable std::mutex lock_;
    T value_;
};

} // namespace tallowick
