#pragma once

// A fuzz input read as a sequence of operations, a byte at a time; zeros
// once it is used up, so that every input, cut anywhere, still drives a
// whole run.

#include <cstddef>
#include <cstdint>

namespace tallowick::fuzz {

struct OperationInput {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
};

} // namespace tallowick::fuzz
