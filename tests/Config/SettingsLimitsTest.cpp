// Settings multiplied into bytes and seconds saturate instead of wrapping.

#include "TallowickKit/Config/SettingsLimits.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tallowick {
namespace {

constexpr std::int64_t maxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t minInt = std::numeric_limits<std::int64_t>::min();

// Each case is checked in both argument orders, so the result must not depend on which operand is
// large; maxInt / 2 + 1 times 2 would be one past maxInt and stops at maxInt, and minInt times -1
// also stops at maxInt.
TEST(SettingsLimits, products_saturate_at_the_64_bit_limits) {
    struct Case {
        const char* what;
        std::int64_t a, b, product;
    };
    const Case cases[] = {
        {"ordinary", 500, 1'000'000, 500'000'000},
        {"zero", 0, maxInt, 0},
        {"just fits", maxInt / 2, 2, maxInt - 1},
        {"positive overflow", maxInt / 2 + 1, 2, maxInt},
        {"negative overflow", maxInt, -2, minInt},
        {"both negative", minInt, -1, maxInt},
        {"negative in range", -90, 86'400, -7'776'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(saturatingMultiply(c.a, c.b), c.product);
        EXPECT_EQ(saturatingMultiply(c.b, c.a), c.product);
    }
}

TEST(SettingsLimits, media_bytes_and_retention_seconds_follow_the_settings) {
    Settings settings;
    // Default Settings give the figures of the ordinary and negative-in-range cases: 500 MB of
    // 1'000'000 bytes, and 90 days of 86'400 seconds.
    EXPECT_EQ(maxMediaBytes(settings), 500'000'000);
    EXPECT_EQ(statusRetentionSeconds(settings), 90 * 86'400);

    // A mistyped figure in a document must not wrap into a small or negative limit.
    settings.maxMediaSizeMB = 9'223'372'036'855;
    settings.statusRetentionDays = maxInt;
    // 9'223'372'036'855 MB times 1'000'000 is 9'223'372'036'855'000'000, just above maxInt, so the
    // byte limit stops at maxInt.
    EXPECT_EQ(maxMediaBytes(settings), maxInt);
    EXPECT_EQ(statusRetentionSeconds(settings), maxInt);
    // minInt / 1000 days times 86'400 lies far below minInt, so the seconds stop at minInt instead
    // of wrapping to a positive value.
    settings.statusRetentionDays = minInt / 1000;
    EXPECT_EQ(statusRetentionSeconds(settings), minInt);
}

} // namespace
} // namespace tallowick
