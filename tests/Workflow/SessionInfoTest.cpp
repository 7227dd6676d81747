/*
 * Checks SessionInfo and PowerInfo against faked system state. Tests that read the login and user
 * databases run inside runInPrivateMounts, where fakeLogindSeat and fakeUserDatabase install
 * fakes. Those tests are skipped when the returned optional is empty, which the skip message ties
 * to lacking root. Other tests call the consoleUserOf and templateContext overloads with values
 * directly, or point MachineRoots at a named fixture tree, and so need no mounts. In the cases
 * below, a console user is found just for an active user-class session whose uid has an entry with
 * a UTF-8 name other than loginwindow.
 */
#include "TallowickKit/Workflow/PowerInfo.hpp"
#include "TallowickKit/Workflow/SessionInfo.hpp"

#include "Platform/MachineTestSupport.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

namespace tallowick {
namespace {

using testing::fakeLogindSeat;
using testing::fakeUserDatabase;
using testing::machineFixture;
using testing::runInPrivateMounts;

// Five entries: one with a full GECOS field, one with an empty one, a loginwindow account, and one
// whose name and home contain an invalid UTF-8 byte.
const char* testPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "sam:x:1000:1000:Sam Sample,,,:/home/sam:/bin/bash\n"
    "plain:x:1001:1002::/home/plain:/bin/sh\n"
    "loginwindow:x:1003:1003::/nonexistent:/usr/sbin/nologin\n"
    "badname\xFF:x:1004:1004:Bad,,,:/home/bad\xFF:/bin/sh\n";

// Joins name, uid and gid, or gives 'none', so one string compares a whole result.
std::string describe(const std::optional<ConsoleUser>& user) {
    if (!user) return "none";
    return user->name + "/" + std::to_string(user->uid) + "/" + std::to_string(user->gid);
}

TEST(SessionInfo, ConsoleUserFollowsTheActiveSessionOfSeat0) {
    struct Case {
        const char* what;
        std::string session;
        unsigned uid;
        std::string sessionClass;
        std::string expected;
    };
    // Greeter and lock-screen sessions, no active session, a uid without an entry and the name
    // loginwindow all give no console user.
    const Case cases[] = {
        {"a user session", "c7", 1000, "user", "sam/1000/1000"},
        {"the login window", "c1", 1000, "greeter", "none"},
        {"a lock screen", "c2", 1000, "lock-screen", "none"},
        {"no active session", "", 0, "", "none"},
        {"a user without database entry", "5", 4242, "user", "none"},
        {"a user named loginwindow", "6", 1003, "user", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs the body with private mounts, so the fakes never reach the host; an empty result
        // means that setup was not possible.
        auto seen = runInPrivateMounts([&] {
            if (!fakeLogindSeat(c.session, c.uid, c.sessionClass) || !fakeUserDatabase(testPasswd))
                return std::string("setup failed");
            return describe(SessionInfo::consoleUser());
        });
        // Skips the rest of the test at the first case that cannot run.
        if (!seen) GTEST_SKIP() << "mount namespaces need root";
        EXPECT_EQ(*seen, c.expected);
    }
}

TEST(SessionInfo, WithoutLogindNoOneIsAtTheConsole) {
    auto seen = runInPrivateMounts([] {
        // An empty tmpfs over /run hides any login manager state.
        if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return std::string("setup failed");
        return describe(SessionInfo::consoleUser());
    });
    if (!seen) GTEST_SKIP() << "mount namespaces need root";
    EXPECT_EQ(*seen, "none");
}

TEST(SessionInfo, UserDatabaseFields) {
    auto seen = runInPrivateMounts([] {
        if (!fakeUserDatabase(testPasswd)) return std::string("setup failed");
        std::ostringstream out;
        auto show = [&](const std::optional<std::string>& text) { out << (text ? "'" + *text + "'" : "none") << ";"; };
        // 4242 has no entry, so all three of its values are none.
        for (uint32_t uid : {1000u, 1001u, 1004u, 4242u}) {
            show(SessionInfo::userName(uid));
            show(SessionInfo::fullName(uid));
            show(SessionInfo::homeDirectory(uid));
            out << "\n";
        }
        return out.str();
    });
    if (!seen) GTEST_SKIP() << "mount namespaces need root";
    // The full name ends at the first comma of the GECOS field, and an empty field gives none
    // rather than the login name.
    EXPECT_EQ(*seen,
              "'sam';'Sam Sample';'/home/sam';\n"
              "'plain';none;'/home/plain';\n"
              "'';'Bad';'';\n"  // invalid UTF-8 gives empty texts
              "none;none;none;\n");
}

TEST(SessionInfo, TemplateContextKeys) {
    const MachineRoots roots = MachineRoots::under(machineFixture("laptop"));
    auto seen = runInPrivateMounts([&] {
        if (!fakeUserDatabase(testPasswd)) return std::string("setup failed");
        std::ostringstream out;
        for (std::optional<uint32_t> uid : {std::optional<uint32_t>(), std::optional<uint32_t>(1000),
                                            std::optional<uint32_t>(1001), std::optional<uint32_t>(4242)}) {
            for (const auto& [key, value] : SessionInfo::templateContext(uid, roots)) out << key << "=" << value << ";";
            out << "\n";
        }
        return out.str();
    });
    if (!seen) GTEST_SKIP() << "mount namespaces need root";
    // The laptop fixture's machine values start every line, with the quotes in the name left as
    // they are.
    const std::string machine = "computer.name=Sam's \"Work\" Laptop;os.version=12.11.0;serial=PF3XAMPL;";
    EXPECT_EQ(*seen, machine + "\n" +
                         machine + "user.fullName=Sam Sample;user.shortName=sam;\n" +
                         machine + "user.fullName=plain;user.shortName=plain;\n" +  // empty full name: the login name
                         machine + "user.fullName=;user.shortName=;\n");             // no entry: both empty
}

// Who is at the console, from a seat0 session and the entry of its user.
TEST(SessionInfo, ConsoleUserOfASessionAndItsEntry) {
    const SeatSession user{"2", 1000, "user"};
    const UserEntry sam{"sam", "Sam Sample,,,", "/home/sam", 1000, 1000};
    // The entry must belong to the session's uid; another user's entry, an empty name or a name
    // that is not UTF-8 gives none.
    const struct {
        const char* what;
        std::optional<SeatSession> session;
        std::optional<UserEntry> entry;
        const char* expected;
    } cases[] = {
        {"a user session", user, sam, "sam/1000/1000"},
        {"no active session", std::nullopt, sam, "none"},
        {"the login window", SeatSession{"c1", 1000, "greeter"}, sam, "none"},
        {"no database entry", user, std::nullopt, "none"},
        {"an entry of another user", user, UserEntry{"bob", "", "/home/bob", 1002, 1002}, "none"},
        {"the name loginwindow", user, UserEntry{"loginwindow", "", "/", 1000, 1000}, "none"},
        {"an empty name", user, UserEntry{"", "", "/", 1000, 1000}, "none"},
        {"a name that is not UTF-8", user, UserEntry{"bad\xFF", "", "/", 1000, 1000}, "none"},
    };
    for (const auto& each : cases)
        EXPECT_EQ(describe(SessionInfo::consoleUserOf(each.session, each.entry)), each.expected) << each.what;
}

// The template values from facts read before are those read afresh.
TEST(SessionInfo, TemplateContextFromKnownValues) {
    const MachineValues machine{std::string("Front Desk"), "12.11.0", "SN-1"};
    const UserEntry plain{"plain", "", "/home/plain", 1001, 1002};
    // With no uid and no entry, only the three machine keys are present.
    EXPECT_EQ(SessionInfo::templateContext(machine, std::nullopt, std::nullopt),
              (std::map<std::string, std::string>{
                  {"computer.name", "Front Desk"}, {"os.version", "12.11.0"}, {"serial", "SN-1"}}));
    // An empty full name falls back to the login name, as in the version that reads the database.
    EXPECT_EQ(SessionInfo::templateContext(machine, 1001, plain),
              (std::map<std::string, std::string>{{"computer.name", "Front Desk"},
                                                  {"os.version", "12.11.0"},
                                                  {"serial", "SN-1"},
                                                  {"user.fullName", "plain"},
                                                  {"user.shortName", "plain"}}));
}

TEST(SessionInfo, MachineFallbacks) {
    const MachineRoots desktop = MachineRoots::under(machineFixture("desktop"));
    // The desktop fixture has no serial or boot id, and both read as empty strings.
    EXPECT_EQ(SessionInfo::serialNumber(desktop), "");
    EXPECT_EQ(SessionInfo::bootSessionUUID(desktop), "");
    EXPECT_EQ(SessionInfo::osVersion(desktop), "24.4.0");
    // Without machine-info the kernel's host name stands in.
    EXPECT_FALSE(SessionInfo::computerName(desktop).empty());
    // Rules out a fixed default name.
    EXPECT_NE(SessionInfo::computerName(desktop), "Mac");
}

TEST(SessionInfo, BootSessionIsStableUntilRestart) {
    // Read from the running machine: 36 characters is the hyphenated UUID form, and a second read
    // in the same boot gives the same text.
    const std::string first = SessionInfo::bootSessionUUID();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_EQ(SessionInfo::bootSessionUUID(), first);
}

TEST(SessionInfo, ConsoleUsersHashByValue) {
    // The equal name, uid and gid pair collapses into one; a different gid makes a second user, so
    // equality includes the gid.
    std::unordered_set<ConsoleUser> users{{"sam", 1000, 1000}, {"sam", 1000, 1000}, {"sam", 1000, 100}};
    EXPECT_EQ(users.size(), 2u);
}

TEST(PowerInfo, LaptopAndDesktop) {
    // The laptop fixture gives false with 50.0 and the desktop gives true with no number.
    EXPECT_EQ(PowerInfo::current(MachineRoots::under(machineFixture("laptop"))), (PowerInfo{false, 50.0}));
    EXPECT_EQ(PowerInfo::current(MachineRoots::under(machineFixture("desktop"))), (PowerInfo{true, std::nullopt}));
}

} // namespace
} // namespace tallowick
