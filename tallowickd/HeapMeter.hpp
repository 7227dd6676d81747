#pragma once

// What this thread has taken from the heap through operator new, less what
// it has given back: the real size of what a piece of work made and kept,
// measured rather than estimated, and a bound on what work may take.
//
//     const std::int64_t before = HeapMeter::threadBytes();
//     Dialog expanded = expanding(dialog, table);
//     const std::int64_t kept = HeapMeter::threadBytes() - before;   // its texts and lists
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace tallowick {

struct HeapMeter {
    HeapMeter() = delete;

    // Bytes allocated by this thread less those it freed, since it began.
    static std::int64_t threadBytes();

    // What a copy of `value` holds on the heap beside itself: its texts,
    // lists and every record below them, as allocated.
    template <class T>
    static std::size_t heldBy(const T& value)
    {
        const std::int64_t before = threadBytes();
        std::optional<T> copy(std::in_place, value);
        const std::int64_t held = threadBytes() - before;
        return held > 0 ? static_cast<std::size_t>(held) : 0;
    }

    // While it lives, what this thread holds beyond what it held when the
    // limit began may not pass `bytes`: an allocation that would pass it
    // fails (std::bad_alloc, or null for the nothrow forms). Work run under
    // a limit must give everything back when it fails, as code that allows
    // for std::bad_alloc does. Limits nest; the innermost applies.
    // What work under a limit left on its gauge (Limit::handOver): taken
    // off when this is destroyed, once the caller has charged what the work
    // made. Move-only.
    class Gauged {
    public:
        Gauged() = default;
        Gauged(std::atomic<std::int64_t>* gauge, std::int64_t bytes) : gauge_(gauge), bytes_(bytes) {}
        Gauged(Gauged&& other) noexcept : gauge_(std::exchange(other.gauge_, nullptr)), bytes_(other.bytes_) {}
        Gauged& operator=(Gauged&& other) noexcept
        {
            if (this != &other) {
                reset();
                gauge_ = std::exchange(other.gauge_, nullptr);
                bytes_ = other.bytes_;
            }
            return *this;
        }
        ~Gauged() { reset(); }
        void reset()
        {
            if (gauge_)
                gauge_->fetch_sub(bytes_, std::memory_order_relaxed);
            gauge_ = nullptr;
        }

    private:
        std::atomic<std::int64_t>* gauge_ = nullptr;
        std::int64_t bytes_ = 0;
    };

    class Limit {
    public:
        // `gauge`, when given: what this thread takes and gives back while
        // the limit lives is added to it as it goes, and taken off again
        // when the limit ends, so that another thread sees what the work
        // holds so far (room set apart filling up, Ledger::Charge::roomGauge).
        explicit Limit(std::size_t bytes, std::atomic<std::int64_t>* gauge = nullptr);
        ~Limit();
        Limit(const Limit&) = delete;
        Limit& operator=(const Limit&) = delete;

        // The most this thread held beyond its start while the limit lived,
        // and what it holds beyond its start now.
        std::size_t peak() const;
        std::int64_t held() const;
        // Whether an allocation was refused.
        bool reached() const { return reached_; }
        // What it added to its gauge so far stays there once it ends, until
        // the returned hold is destroyed: for work whose result its caller
        // charges later, on another thread, so that what the work made is
        // seen in between.
        Gauged handOver();

    private:
        friend struct HeapMeterAccess;
        Limit* outer_ = nullptr;
        std::int64_t start_ = 0;
        std::int64_t most_ = 0;   // in thread bytes: start_ + bytes
        std::int64_t peak_ = 0;   // in thread bytes
        bool reached_ = false;
        std::atomic<std::int64_t>* gauge_ = nullptr;
        std::int64_t gauged_ = 0;  // what it added to the gauge
    };
};

} // namespace tallowick
