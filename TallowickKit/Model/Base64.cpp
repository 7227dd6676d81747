/*
 * Encodes bytes to padded base64 and decodes it back strictly. Encoding uses one alphabet string,
 * and decoding uses a 256-entry reverse table built from that alphabet at compile time. Each group
 * of three bytes becomes a 24-bit number split into four 6-bit indexes, and decoding rebuilds that
 * number four characters at a time.
 */
#include "TallowickKit/Model/Base64.hpp"

#include <array>

namespace tallowick {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte not in the alphabet maps to -1, which base64Decode rejects. That includes '=', so
// padding is accepted only through the explicit check on the last quad.
constexpr std::array<int, 256> makeDecodeTable()
{
    std::array<int, 256> table{};
    for (int& entry : table)
        entry = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}

constexpr std::array<int, 256> decodeTable = makeDecodeTable();

}  // namespace

std::string base64Encode(const Bytes& bytes)
{
    std::string out;
    // The exact output size: each started group of three bytes gives four characters, so 5 bytes
    // reserve (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two leftover bytes are zero-filled to 24 bits. One byte yields two characters plus
    // "==", and two bytes yield three plus "=".
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        std::uint32_t n = bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text)
{
    // Rejects lengths such as 5 or 7 up front, so every quad below is complete; an empty string
    // passes and decodes to no bytes.
    if (text.size() % 4 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Padding is recognised only in the final quad, so an "=" anywhere earlier hits -1 in the
        // table and fails.
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last) {
            if (text[i + 3] == '=')
                pad = text[i + 2] == '=' ? 2 : 1;
        }
        std::uint32_t n = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padded positions still shift by 6 so the real bytes stay in the top of n.
            if (j >= 4 - pad) {
                n <<= 6;
                continue;
            }
            int v = decodeTable[static_cast<unsigned char>(c)];
            if (v < 0)
                return std::nullopt;
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // Pad 2 keeps one byte, pad 1 keeps two, and no pad keeps three.
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (pad < 2)
            out.push_back(static_cast<std::uint8_t>(n >> 8));
        if (pad < 1)
            out.push_back(static_cast<std::uint8_t>(n));
    }
    return out;
}

}  // namespace tallowick
