/*
 * Derives byte and second limits from settings through saturatingMultiply, which returns the exact
 * product or, on overflow, the 64-bit limit that has the product's sign.
 */
#include "TallowickKit/Config/SettingsLimits.hpp"

#include <limits>

namespace tallowick {

std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product))
        return product;
    // The true product is negative exactly when one factor is negative.
    bool negative = (a < 0) != (b < 0);
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::int64_t maxMediaBytes(const Settings& settings) {
    return saturatingMultiply(settings.maxMediaSizeMB, 1'000'000);
}

std::int64_t statusRetentionSeconds(const Settings& settings) {
    return saturatingMultiply(settings.statusRetentionDays, 86'400);
}

} // namespace tallowick
