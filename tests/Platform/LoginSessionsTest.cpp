#include "TallowickKit/Platform/LoginSessions.hpp"

#include "Support/Namespaces.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tallowick {
namespace {

using testing::fakeLogindSeat;
using testing::fakeLogindUser;
using testing::runInPrivateMounts;

std::string describe(const std::optional<SeatSession>& session) {
    if (!session) return "none";
    return session->id + "/" + std::to_string(session->uid) + "/" + session->sessionClass;
}

// A process of the user's systemd manager is in no session; the session it
// serves is the user's graphical one, as logind records it.
TEST(LoginSessions, AUsersGraphicalSessionIsItsDisplaySessionElseTheSeatItIsActiveOn) {
    struct Case {
        const char* what;
        std::string seatSession;  // seat0's active session, owned by `seatUid`
        unsigned seatUid;
        std::string seatClass;
        std::string display;      // the asked user's display session
        std::string activeSeats;  // and the seats it is active on
        unsigned asked;
        std::string expected;
    };
    const Case cases[] = {
        {"the display session", "c7", 1000, "user", "c7", "seat0", 1000, "c7/1000/user"},
        {"no display session: the seat's", "c7", 1000, "user", "", "seat0", 1000, "c7/1000/user"},
        {"the login window's user", "c1", 117, "greeter", "c1", "seat0", 117, "c1/117/greeter"},
        {"another user's seat", "c7", 1000, "user", "", "", 1001, "none"},
        {"a display session of someone else", "c7", 1000, "user", "c7", "", 1001, "none"},
        {"no session at all", "", 0, "", "", "", 1000, "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto seen = runInPrivateMounts([&] {
            if (!fakeLogindSeat(c.seatSession, c.seatUid, c.seatClass) ||
                !fakeLogindUser(c.asked, c.display, c.activeSeats))
                return std::string("setup failed");
            return describe(graphicalSessionOfUser(c.asked));
        });
        if (!seen) GTEST_SKIP() << "mount namespaces need root";
        EXPECT_EQ(*seen, c.expected);
    }
}

TEST(LoginSessions, ASessionByItsID) {
    auto seen = runInPrivateMounts([] {
        if (!fakeLogindSeat("c1", 117, "greeter")) return std::string("setup failed");
        return describe(sessionByID("c1")) + " " + describe(sessionByID("c9")) + " " + describe(sessionByID(""));
    });
    if (!seen) GTEST_SKIP() << "mount namespaces need root";
    EXPECT_EQ(*seen, "c1/117/greeter none none");
}

} // namespace
} // namespace tallowick
