#pragma once

// Sizes as the tests write them.

#include <cstddef>

namespace tallowick::test {

inline constexpr std::size_t kibibyte = 1024;
inline constexpr std::size_t mebibyte = 1024 * kibibyte;

} // namespace tallowick::test
