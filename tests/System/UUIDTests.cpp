/*
 * Checks that randomUUID gives version-four identifiers in upper-case canonical form with no
 * repeats across 200 draws, and that Caller::isPrivileged grants root in both modes but a non-root
 * caller only in development mode and only when its id equals the daemon's.
 */
#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/IPC/Caller.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace tallowick;

namespace {

TEST(UUID, IsAVersionFourUUIDInUpperCaseCanonicalForm)
{
    // The third group must start with 4 (the version) and the fourth with 8, 9, A or B (the
    // variant); lower-case hex is rejected.
    const std::regex canonical("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = randomUUID();
        EXPECT_TRUE(std::regex_match(id, canonical)) << id;
        seen.insert(id);
    }
    // A set size of 200 means every draw was distinct.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Caller, PrivilegeIsRootOrTheDaemonsOwnUserInDevelopmentMode)
{
    struct Case {
        std::uint32_t caller;
        bool developmentMode;
        std::uint32_t daemon;
        bool privileged;
    };
    const Case cases[] = {
        {0, false, 0, true},       {501, false, 0, false},   {501, false, 501, false},
        {501, true, 501, true},    {502, true, 501, false},  {0, true, 501, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Caller::isPrivileged(c.caller, c.developmentMode, c.daemon), c.privileged)
            << c.caller << " dev=" << c.developmentMode << " daemon=" << c.daemon;
}

}  // namespace
