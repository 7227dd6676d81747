#pragma once

// What this thread has taken from the heap through operator new, less what
// it has given back: the real size of what a piece of work made and kept,
// measured rather than estimated, and a bound on what work may take.
//
//     const std::int64_t before = HeapMeter::threadBytes();
//     results.remember(runID, result);                               // stores a copy
//     const std::int64_t kept = HeapMeter::threadBytes() - before;   // what the copy holds
//
//     {
//         HeapMeter::Limit limit(reserved);   // charged before
//         request = decode(payload);          // std::bad_alloc past `reserved`
//     }
//
// Every allocation through operator new (the containers and texts of every
// model type, JSON parsing) is counted with the size the allocator really
// gave, so a measure includes the allocator's rounding. Memory given back
// on another thread counts there: measure work that runs on this thread
// from start to end, without waiting in between. Allocations through
// malloc (C libraries) are not counted.

#include <cstddef>
#include <cstdint>

namespace tallowick {

struct HeapMeter {
    HeapMeter() = delete;

    // Bytes allocated by this thread less those it freed, since it began.
    static std::int64_t threadBytes();

    // While it lives, what this thread holds beyond what it held when the
    // limit began may not pass `bytes`: an allocation that would pass it
    // fails (std::bad_alloc, or null for the nothrow forms). Work run under
    // a limit must give everything back when it fails, as code that allows
    // for std::bad_alloc does. Limits nest; the innermost applies. A limit
    // lives on the thread that made it, as the innermost one there when it
    // ends (a scope, never across a co_await): one that does not ends the
    // process, since the bounds of both threads would be lost.
    class Limit {
    public:
        explicit Limit(std::size_t bytes);
        ~Limit();
        Limit(const Limit&) = delete;
        Limit& operator=(const Limit&) = delete;

        // The most this thread held beyond its start while the limit lived,
        // and what it holds beyond its start now.
        std::size_t peak() const;
        std::int64_t held() const;
        // Whether an allocation was refused.
        bool reached() const { return reached_; }

    private:
        friend struct HeapMeterAccess;
        Limit* outer_ = nullptr;
        std::int64_t start_ = 0;
        std::int64_t most_ = 0;   // in thread bytes: start_ + bytes
        std::int64_t peak_ = 0;   // in thread bytes
        bool reached_ = false;
    };
};

} // namespace tallowick
