#include "tallowickd/HeapWatch.hpp"

#include <malloc.h>

#include <algorithm>

// The sanitizer's own count of what it has handed out, where its runtime is
// linked (GCC's or clang's AddressSanitizer); null elsewhere.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace tallowick {

std::size_t HeapWatch::heapInUse()
{
    // The sanitizer's allocator serves every block: glibc's figures would
    // see only what it took for itself.
    if (__sanitizer_get_current_allocated_bytes)
        return __sanitizer_get_current_allocated_bytes();
    // Small blocks in use, and the large ones mapped apart.
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

void HeapWatch::settle(std::size_t charged)
{
    const std::size_t inUse = heapInUse();
    rest_ = inUse > charged ? inUse - charged : 0;
}

HeapWatch::Reading HeapWatch::read(std::size_t charged)
{
    Reading reading;
    reading.inUse = heapInUse();
    reading.rest = rest_;
    reading.aboveRest = reading.inUse > rest_ ? reading.inUse - rest_ : 0;
    reading.uncovered = reading.aboveRest > charged ? reading.aboveRest - charged : 0;
    mostUncovered_ = std::max(mostUncovered_, reading.uncovered);
    reading.mostUncovered = mostUncovered_;
    return reading;
}

} // namespace tallowick
