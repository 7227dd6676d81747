#pragma once

// The daemon's heap as the allocator sees it, against what its local
// clients are charged: the check that the charges cover what they make it
// hold.
//
//     HeapWatch heap;
//     heap.settle(ledger.chargedBytes());          // the daemon at rest
//     HeapWatch::Reading now = heap.read(ledger.chargedBytes());
//     now.uncovered                                // above rest, charged to nobody
//
// The heap in use is what the allocator has handed out and not taken back
// (glibc's mallinfo2; the sanitizer allocator's own count in sanitized
// builds), never the resident size, which free pages and fragmentation
// blur. At rest is the heap with nothing charged: measured when the daemon
// is ready to serve and after a configuration load, once no user holds
// anything. Anything above rest beyond the charges is heap that no charge
// covers. A charge may hold more than has been allocated for it yet (a
// frame announced whole covers what is still to arrive of it), so the
// charges are a bound on what users make the daemon hold, and what no
// charge covers is the daemon's own work and whatever escaped them.

#include <cstddef>
#include <cstdint>

namespace tallowick {

class HeapWatch {
public:
    // The bytes the allocator has handed out to the whole process.
    static std::size_t heapInUse();

    struct Reading {
        std::size_t inUse = 0;
        std::size_t rest = 0;
        // Above rest, and above rest beyond the charges.
        std::size_t aboveRest = 0;
        std::size_t uncovered = 0;
        // The most uncovered ever read.
        std::size_t mostUncovered = 0;
    };

    // Takes the heap now, less `charged`, as the daemon's at rest.
    void settle(std::size_t charged);
    // Reads the heap; `charged`: what users are charged now.
    Reading read(std::size_t charged);

private:
    std::size_t rest_ = 0;
    std::size_t mostUncovered_ = 0;
};

} // namespace tallowick
