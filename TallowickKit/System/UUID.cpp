/*
 * Makes version 4 UUIDs from kernel random bytes and checks text against the upper-case form in
 * which they are written.
 */
#include "TallowickKit/System/UUID.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <random>

namespace tallowick {

void fillRandom(std::uint8_t* bytes, std::size_t count)
{
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or fail with EINTR; in both cases the loop goes
    // on until count bytes are filled.
    while (filled < count) {
        ssize_t n = ::getrandom(bytes + filled, count - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel source (very old kernel or seccomp): fall back to the
            // library's device-backed generator.
            std::random_device device;
            // Only the low byte of each random_device value is kept.
            for (; filled < count; ++filled)
                bytes[filled] = static_cast<std::uint8_t>(device());
        }
    }
}

std::string randomUUID()
{
    std::array<std::uint8_t, 16> bytes{};
    fillRandom(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 puts the hyphens at text positions 8, 13, 18 and
        // 23, the ones isRunIdentifier checks.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

// Only the layout and the digits are checked: the version and variant digits may be any upper-case
// hexadecimal digit, and lower-case text is refused.
bool isRunIdentifier(std::string_view text)
{
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace tallowick
