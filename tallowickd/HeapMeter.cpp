/*
 * Replaces every global operator new and delete with versions that count, per thread, the usable
 * size of each block taken from and given back to malloc. HeapMeterAccess keeps the thread's byte
 * count and its innermost HeapMeter::Limit. Each Limit pushes itself on a chain through outer_
 * when made and pops itself when destroyed, which must happen in reverse order on the same thread.
 * An allocation is first checked against the innermost limit, then served, then counted, raising
 * the peak of every limit on the chain; a release subtracts the block's usable size before freeing
 * it.
 */
#include "tallowickd/HeapMeter.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>

#include <cstdint>
#include <cstdlib>
#include <new>

// The replaceable allocation functions, counting what each thread takes and
// gives back. They are part of the daemon (its programs and tests link this
// file, and with it these replacements); they take memory from malloc as
// the library's own do.

namespace tallowick {

// Friend of HeapMeter::Limit, so these helpers reach its private bounds.
struct HeapMeterAccess {
    static thread_local std::int64_t bytes;
    static thread_local HeapMeter::Limit* limit;

    // Whether this thread may take `size` more bytes now.
    static bool mayTake(std::size_t size)
    {
        // Only the innermost limit is consulted; the outer ones only have their peaks raised.
        HeapMeter::Limit* const inner = limit;
        if (!inner)
            return true;
        // Example: a limit of 500 begun at 1000 bytes has most_ 1500; holding 1400, a request for
        // 200 is refused and marks the limit reached. The check uses the requested size, while the
        // count below grows by the usable size.
        if (bytes + static_cast<std::int64_t>(size) <= inner->most_)
            return true;
        inner->reached_ = true;
        return false;
    }

    static void took(void* block)
    {
        // The usable size can exceed what was asked, so the count includes the allocator's
        // rounding.
        bytes += static_cast<std::int64_t>(::malloc_usable_size(block));
        for (HeapMeter::Limit* each = limit; each; each = each->outer_)
            each->peak_ = std::max(each->peak_, bytes);
    }
};

// Starts at zero on each thread; blocks given back here that another thread took can take it below
// zero.
thread_local std::int64_t HeapMeterAccess::bytes = 0;
thread_local HeapMeter::Limit* HeapMeterAccess::limit = nullptr;

std::int64_t HeapMeter::threadBytes()
{
    return HeapMeterAccess::bytes;
}

// The clamp keeps the start plus the bound far from overflowing int64, even when SIZE_MAX is
// passed.
HeapMeter::Limit::Limit(std::size_t bytes)
    : outer_(HeapMeterAccess::limit),
      start_(HeapMeterAccess::bytes),
      most_(HeapMeterAccess::bytes + static_cast<std::int64_t>(std::min<std::size_t>(bytes, INT64_MAX / 4))),
      peak_(HeapMeterAccess::bytes)
{
    HeapMeterAccess::limit = this;
}

HeapMeter::Limit::~Limit()
{
    // Ended on another thread, or out of turn: this thread's chain of
    // limits, and the other's, would point at a limit that is gone.
    if (HeapMeterAccess::limit != this) {
        static constexpr char message[] = "tallowickd: a heap limit ended away from its thread or its turn\n";
        // write(2) takes nothing from the heap, and abort follows whether or not it succeeded.
        [[maybe_unused]] const ssize_t said = ::write(STDERR_FILENO, message, sizeof message - 1);
        std::abort();
    }
    // Hands the thread back to the enclosing limit, or to none.
    HeapMeterAccess::limit = outer_;
}

std::size_t HeapMeter::Limit::peak() const
{
    // peak_ starts at start_ and only rises, so this is never negative.
    return static_cast<std::size_t>(std::max<std::int64_t>(0, peak_ - start_));
}

std::int64_t HeapMeter::Limit::held() const
{
    // Negative when this thread has given back more than it took since the limit began.
    return HeapMeterAccess::bytes - start_;
}

} // namespace tallowick

namespace {

using tallowick::HeapMeterAccess;

void* allocate(std::size_t size)
{
    // A refused allocation never reaches malloc.
    if (!HeapMeterAccess::mayTake(size))
        return nullptr;
    // A zero-byte request still gets a distinct block, as operator new requires.
    void* block = std::malloc(size == 0 ? 1 : size);
    // A failed malloc leaves the count unchanged.
    if (block)
        HeapMeterAccess::took(block);
    return block;
}

void* allocateAligned(std::size_t size, std::align_val_t alignment)
{
    if (!HeapMeterAccess::mayTake(size))
        return nullptr;
    // posix_memalign needs an alignment that is a multiple of sizeof(void*), so smaller alignments
    // are raised to it.
    const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    void* block = nullptr;
    // On failure nothing is counted.
    if (::posix_memalign(&block, align, size == 0 ? 1 : size) != 0)
        return nullptr;
    HeapMeterAccess::took(block);
    return block;
}

void release(void* block) noexcept
{
    if (!block)
        return;
    // The size is read before the block goes back, since it cannot be asked for afterwards.
    HeapMeterAccess::bytes -= static_cast<std::int64_t>(::malloc_usable_size(block));
    std::free(block);
}

[[noreturn]] void outOfMemory()
{
    // Every throwing form ends here, whether the limit refused or malloc failed.
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size)
{
    if (void* block = allocate(size))
        return block;
    outOfMemory();
}

void* operator new[](std::size_t size)
{
    if (void* block = allocate(size))
        return block;
    outOfMemory();
}

// The nothrow forms return null in both cases instead.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void* operator new(std::size_t size, std::align_val_t alignment)
{
    if (void* block = allocateAligned(size, alignment))
        return block;
    outOfMemory();
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
    if (void* block = allocateAligned(size, alignment))
        return block;
    outOfMemory();
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocateAligned(size, alignment);
}

// Every delete form ignores its size and alignment: the amount comes from malloc_usable_size, and
// free also takes blocks from posix_memalign.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
