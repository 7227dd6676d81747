/*
 * Checks the user database helpers: full names parsed from GECOS fields, lookups by uid and by
 * name, and tilde expansion. The lookups run against the live machine's database and expect root
 * to be uid 0 with gid 0.
 */
#include "TallowickKit/Platform/UserDatabase.hpp"

#include "Platform/MachineTestSupport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tallowick {
namespace {

TEST(UserDatabase, FullNameIsTheTextBeforeTheFirstComma) {
    struct Case {
        const char* gecos;
        std::optional<std::string> name;
    };
    // The name is the text before the first comma; an empty field, one with only commas, or one
    // holding a byte that is not valid UTF-8 gives no name.
    const Case cases[] = {
        {"Sam Sample,,,", "Sam Sample"},
        {"Sam Sample,Room 4,555-1234,", "Sam Sample"},
        {"Sam Sample", "Sam Sample"},
        {",,,", std::nullopt},
        {"", std::nullopt},
        {"Bad \xFF Name", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gecos);
        EXPECT_EQ(fullNameFromGecos(c.gecos), c.name);
    }
}

TEST(UserDatabase, LooksUpByIdAndName) {
    auto root = lookupUser(0u);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->gid, 0u);
    auto byName = lookupUser(std::string("root"));
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->home, root->home);
    // The id fits in 32 bits but no account is expected to use it.
    EXPECT_EQ(lookupUser(4000000000u), std::nullopt);
    EXPECT_EQ(lookupUser(std::string("no-such-user-tlwk")), std::nullopt);
}

TEST(UserDatabase, TildeExpansionUsesTheUserDatabaseOnly) {
    // The expected home comes from the effective uid's entry, so HOME in the environment plays no
    // part.
    auto self = lookupUser(static_cast<uint32_t>(::geteuid()));
    ASSERT_TRUE(self);
    const std::string home = self->home;
    const std::string rootHome = lookupUser(0u)->home;
    struct Case {
        const char* what;
        std::string path;
        std::string expanded;
    };
    // Only a tilde at the very start expands, either alone or followed by a user name up to the
    // slash; a user the database doesn't know leaves the path unchanged.
    const Case cases[] = {
        {"bare tilde", "~", home},
        {"tilde and a path", "~/Library/x", home + "/Library/x"},
        {"another user's home", "~root/x", rootHome + "/x"},
        {"an unknown user stays", "~no-such-user-tlwk/x", "~no-such-user-tlwk/x"},
        {"a tilde later in the path stays", "/tmp/~/x", "/tmp/~/x"},
        {"no tilde", "/etc/hosts", "/etc/hosts"},
        // A shell would run the substitution; here it is only a user name.
        {"command substitution is text", "~$(touch /tmp/tlwk-pwned)/x", "~$(touch /tmp/tlwk-pwned)/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(expandTilde(c.path), c.expanded);
    }
    // The command text must never run, so its marker file must not exist afterwards.
    EXPECT_FALSE(std::filesystem::exists("/tmp/tlwk-pwned"));
}

} // namespace
} // namespace tallowick
