#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tallowick {

// SHA-256 (FIPS 180-4), fed in pieces of any size. The media cache names its
// files by it and checks downloads against it; a digest of our own spares
// the daemon a cryptographic library in memory.
class Sha256 {
public:
    static constexpr std::size_t digestSize = 32;
    using Digest = std::array<std::uint8_t, digestSize>;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view text);
    // The digest of everything fed so far; the object starts over after it.
    Digest finish();
    // finish() as 64 lower-case hexadecimal digits.
    std::string finishHex();

private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<std::uint8_t, 64> block_{};
    std::size_t blockLength_ = 0;
    std::uint64_t totalBytes_ = 0;
};

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace tallowick
