// The hostile tests' reading of the daemon's accounting line
// (Support/Accounting.hpp): the line as the daemon writes it, with and
// without the heap fields at its end, and every bound a sample
// can show passed.

#include "Support/Accounting.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tallowick::test {
namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

// The line of a daemon that charges `sessionUsers` bytes to users in a
// session (at most `peak`, of which a person's answer forced `forced` past
// the bound), followed by `tail`.
std::string line(std::size_t sessionUsers, std::size_t peak, const std::string& tail = {}, std::size_t forced = 0)
{
    const std::string pools =
        "users without a session: 2 places, 100 bytes charged, at most 200 of 100663296, 0 "
        "waiting; users in a session: 3 places, " +
        std::to_string(sessionUsers) + " bytes charged, at most " + std::to_string(peak) + " of 67108864, 1 waiting" +
        (forced ? ", forced past the bound by at most " + std::to_string(forced) : std::string()) +
        "; agents: 1 places, 0 bytes charged, at most 1024 of 50331648, 0 waiting;";
    return "2026-12-15T12:08:03.447Z NOTICE [xpc] tallowickd Accounting of local clients: " + pools + " all: " +
           std::to_string(sessionUsers + 100) + " bytes charged, at most " + std::to_string(peak + 200) +
           " of 218103808; requests of users: 155 dispatched, 2 dropped as their peer had gone; status lists built: 3" +
           tail;
}

std::string heap(std::size_t uncovered, std::size_t most)
{
    return "; heap: 90000000 bytes in use, 11000000 at rest, " + std::to_string(uncovered) +
           " above rest not charged, at most " + std::to_string(most);
}

TEST(AccountingLine, ReadsEveryFieldWithOrWithoutTheHeap)
{
    const std::optional<Accounting> before = Accounting::parse(line(5000, 6000));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->sessionless.places, 2u);
    EXPECT_EQ(before->sessionUsers.bytes, 5000u);
    EXPECT_EQ(before->sessionUsers.peak, 6000u);
    EXPECT_EQ(before->sessionUsers.limit, 67108864u);
    EXPECT_EQ(before->sessionUsers.waiting, 1u);
    EXPECT_EQ(before->sessionUsers.forcedBeyond, 0u);
    EXPECT_EQ(before->agents.peak, 1024u);
    EXPECT_EQ(before->bytes, 5100u);
    EXPECT_EQ(before->limit, 218103808u);
    EXPECT_EQ(before->dispatched, 155u);
    EXPECT_EQ(before->dropped, 2u);
    EXPECT_EQ(before->statusLists, 3u);
    EXPECT_EQ(before->places(), 6u);
    EXPECT_EQ(before->waiting(), 1u);
    EXPECT_FALSE(before->heapInUse);
    EXPECT_FALSE(before->uncovered);

    const std::optional<Accounting> after = Accounting::parse(line(5000, 6000, heap(1234, 5678)));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->sessionUsers.bytes, 5000u);
    EXPECT_EQ(after->statusLists, 3u);
    EXPECT_EQ(after->heapInUse, 90000000u);
    EXPECT_EQ(after->heapRest, 11000000u);
    EXPECT_EQ(after->uncovered, 1234u);
    EXPECT_EQ(after->mostUncovered, 5678u);

    EXPECT_FALSE(Accounting::parse("Accounting of local clients: nothing"));
    EXPECT_FALSE(Accounting::parse(""));
}

TEST(AccountingLine, EveryBoundPassedIsAFault)
{
    const std::size_t slack = Accounting::uncoveredSlack;
    const struct {
        const char* name;
        std::string line;
        std::size_t faults;
    } cases[] = {
        {"within every bound", line(5000, 6000, heap(slack, slack)), 0},
        {"no heap reported", line(5000, 6000), 0},
        {"a pool charged beyond its bound now and at most", line(70 * mebibyte, 70 * mebibyte), 1},
        // Its users' reserves are charged beside the pool's bound.
        {"a pool charged its bound and its users' reserves", line(64 * mebibyte + 6 * 2 * mebibyte, 64 * mebibyte), 0},
        {"a pool beyond its bound at its most", line(5000, 65 * mebibyte, heap(0, 0)), 1},
        // A person's answer is charged whatever its user holds.
        {"a pool forced beyond its bound", line(5000, 65 * mebibyte, heap(0, 0), mebibyte), 0},
        {"a pool beyond what was forced", line(5000, 66 * mebibyte, heap(0, 0), mebibyte / 2), 1},
        {"heap charged to nobody beyond the slack now", line(5000, 6000, heap(slack + 1, slack + 1)), 2},
        {"heap charged to nobody beyond the slack once", line(5000, 6000, heap(0, 300 * mebibyte)), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Accounting> read = Accounting::parse(c.line);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->faults().size(), c.faults) << ::testing::PrintToString(read->faults());
    }
}

} // namespace
} // namespace tallowick::test
