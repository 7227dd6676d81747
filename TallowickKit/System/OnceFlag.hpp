#pragma once

#include <mutex>

namespace tallowick {

// Lets several racing callbacks agree on which one finishes a shared task:
// the first claim() answers true, every later one false. It never resets.
// Share one instance by reference (usually through a shared_ptr) between all
// contenders, and do each path's clean-up only after a successful claim().
class OnceFlag {
public:
    OnceFlag() = default;
    OnceFlag(const OnceFlag&) = delete;
    OnceFlag& operator=(const OnceFlag&) = delete;

    // True for the first caller only; safe from any thread.
    bool claim();

private:
    std::mutex lock;
    bool claimed = false;
};

}  // namespace tallowick
