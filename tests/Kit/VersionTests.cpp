/*
 * Checks that versionString reads as exactly three decimal numbers, parsing each in turn with
 * from_chars and requiring a dot between them.
 */
#include "TallowickKit/Version.hpp"

#include <gtest/gtest.h>

#include <charconv>

namespace tallowick {
namespace {

TEST(Version, IsThreeDottedNumbers) {
  const std::string_view v = versionString();
  int parts = 0;
  const char* p = v.data();
  const char* end = v.data() + v.size();
  while (p < end) {
    int n = 0;
    auto [next, ec] = std::from_chars(p, end, n);
    ASSERT_EQ(ec, std::errc{}) << v;
    ++parts;
    p = next;
    if (p < end) {
      ASSERT_EQ(*p, '.') << v;
      ++p;
    }
  }
  EXPECT_EQ(parts, 3);
}

} // namespace
} // namespace tallowick
