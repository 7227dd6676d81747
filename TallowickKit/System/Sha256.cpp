/*
 * Computes SHA-256 by collecting input into 64-byte blocks and folding each full block into the
 * eight-word state with compress. update first completes a partial block, then compresses whole
 * blocks straight from the caller's memory, and keeps the rest. finish sends the padding through
 * update, so the last blocks take the same path, then reads the state out big-endian and resets
 * the object. finishHex and sha256Hex only format that digest.
 */
#include "TallowickKit/System/Sha256.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tallowick {

namespace {

// One constant per round: round i of compress adds roundConstants[i].
constexpr std::array<std::uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Reads four bytes as one word, most significant first; the message words and the length are both
// stored big-endian.
constexpr std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

void Sha256::compress(const std::uint8_t* block)
{
    // The first 16 schedule words are the block itself, and each later word mixes four earlier
    // ones: w[16] depends on w[0], w[1], w[9] and w[14].
    std::array<std::uint32_t, 64> w{};
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = bigEndian32(block + 4 * i);
    for (std::size_t i = 16; i < 64; ++i) {
        const std::uint32_t s0 = std::rotr(w[i - 15], 7) ^ std::rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = std::rotr(w[i - 2], 17) ^ std::rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The rounds work on copies of the state, and the state itself changes only after all 64
    // rounds.
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (std::size_t i = 0; i < 64; ++i) {
        const std::uint32_t s1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
        const std::uint32_t choice = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + s1 + choice + roundConstants[i] + w[i];
        const std::uint32_t s0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the round result to the previous state, modulo 2^32 through unsigned wrap-around,
    // chains this block to all earlier ones.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

// totalBytes_ counts every byte fed, whether it is compressed now or kept, because the padding
// needs the full message length.
void Sha256::update(std::span<const std::uint8_t> bytes)
{
    totalBytes_ += bytes.size();
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    // A partial block is completed first; when this input cannot fill it, the bytes are only kept.
    if (blockLength_ > 0) {
        const std::size_t take = std::min(left, block_.size() - blockLength_);
        std::memcpy(block_.data() + blockLength_, data, take);
        blockLength_ += take;
        data += take;
        left -= take;
        if (blockLength_ < block_.size())
            return;
        compress(block_.data());
        blockLength_ = 0;
    }
    // Whole blocks are compressed in place from the input without a copy. Only a tail shorter than
    // 64 bytes goes to block_, which is free at this point because blockLength_ is zero here.
    for (; left >= block_.size(); data += block_.size(), left -= block_.size())
        compress(data);
    if (left > 0)
        std::memcpy(block_.data(), data, left);
    blockLength_ = left;
}

void Sha256::update(std::string_view text)
{
    update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256::Digest Sha256::finish()
{
    const std::uint64_t totalBits = totalBytes_ * 8;
    // A one bit, zeros up to 56 bytes into a block, then the length in bits.
    std::array<std::uint8_t, 72> padding{};
    padding[0] = 0x80;
    // The padding always ends exactly on a block boundary. With 55 bytes held, zeros is 1, so 0x80
    // plus 8 length bytes make 64; with 56 held, zeros is 64, and 72 bytes make 128, two blocks.
    // zeros is never below 1, so the length never overwrites the 0x80.
    const std::size_t zeros = (blockLength_ < 56 ? 56 : 120) - blockLength_;
    for (std::size_t i = 0; i < 8; ++i)
        padding[zeros + i] = static_cast<std::uint8_t>(totalBits >> (56 - 8 * i));
    // This update also raises totalBytes_, which does no harm because totalBits was taken before
    // it.
    update(std::span(padding.data(), zeros + 8));
    Digest digest{};
    // Each state word is written most significant byte first. The object is then replaced by a
    // fresh Sha256, so it can hash a new message.
    for (std::size_t i = 0; i < state_.size(); ++i)
        for (std::size_t j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
    *this = Sha256();
    return digest;
}

std::string Sha256::finishHex()
{
    // Each byte becomes two digits, high nibble first: 0x0f becomes "0f".
    static constexpr char digits[] = "0123456789abcdef";
    const Digest digest = finish();
    std::string out;
    out.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes)
{
    Sha256 hash;
    hash.update(bytes);
    return hash.finishHex();
}

}  // namespace tallowick
