#include "TallowickKit/Logging/LogThrottle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tallowick {
namespace {

constexpr LogTopic hello{"hello", LineKind::event};
constexpr LogTopic refusal{"refusal", LineKind::problem};

// Asks `times` times at `now`; how many lines were written.
std::size_t ask(LogThrottle& throttle, const LineCause& cause, int times)
{
    std::size_t written = 0;
    for (int i = 0; i < times; ++i)
        written += throttle.permit(cause).write;
    return written;
}

// An event comes as many times at once as the rate allows, then one per
// interval; a problem once. The first line after some were left out says
// how many.
TEST(LogThrottle, AUsersLinesComeAtTheirRateAndTheNextSaysHowManyWereLeftOut)
{
    struct Case {
        const char* name;
        LogTopic topic;
        std::size_t atOnce;
    } cases[] = {{"an event", hello, 3}, {"a problem", refusal, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogThrottle throttle({.linesAtOnce = 3, .secondsPerLine = 60});
        const LineCause at0{c.topic, 1000, "users", 0};
        EXPECT_EQ(ask(throttle, at0, 10), c.atOnce);
        // Half an interval later the allowance has not grown by a line.
        EXPECT_FALSE(throttle.permit(LineCause{c.topic, 1000, "users", 30}).write);
        const LogPermit later = throttle.permit(LineCause{c.topic, 1000, "users", 60});
        EXPECT_TRUE(later.write);
        EXPECT_EQ(later.leftOut, 10 - c.atOnce + 1);
        EXPECT_EQ(later.note(), " (" + std::to_string(later.leftOut) + " such lines left out before this one)");
        EXPECT_FALSE(throttle.permit(LineCause{c.topic, 1000, "users", 60}).write) << "one per interval";
        // Quiet for long: the allowance has grown back in full, no more.
        EXPECT_EQ(ask(throttle, LineCause{c.topic, 1000, "users", 10000}, 10), c.atOnce);
    }
}

// The users of a group share an allowance per topic, so a thousand users
// write no more than one; other groups, other topics and a user's own other
// topics keep theirs. A user past its own allowance uses none of its
// group's.
TEST(LogThrottle, AGroupSharesItsAllowanceAndOthersKeepTheirs)
{
    LogThrottle throttle({.linesAtOnce = 3, .secondsPerLine = 60});
    EXPECT_EQ(ask(throttle, LineCause{hello, 1000, "users", 0}, 10), 3u);
    EXPECT_FALSE(throttle.permit(LineCause{hello, 1001, "users", 0}).write) << "the group's allowance is spent";

    LogThrottle crowd({.linesAtOnce = 3, .secondsPerLine = 60});
    std::size_t written = 0;
    for (std::uint32_t uid = 5000; uid < 6000; ++uid)
        written += crowd.permit(LineCause{refusal, uid, "sessionless", 0}).write;
    EXPECT_EQ(written, 3u);
    EXPECT_FALSE(crowd.permit(LineCause{refusal, std::nullopt, "sessionless", 0}).write);
    EXPECT_TRUE(crowd.permit(LineCause{refusal, 1000, "session users", 0}).write) << "another group";
    EXPECT_TRUE(crowd.permit(LineCause{hello, 5000, "sessionless", 0}).write) << "another topic";
    const LogPermit next = crowd.permit(LineCause{refusal, std::nullopt, "sessionless", 60});
    EXPECT_TRUE(next.write);
    EXPECT_EQ(next.leftOut, 998u) << "997 users and one line about nobody";

    LogThrottle own({.linesAtOnce = 3, .secondsPerLine = 60});
    EXPECT_TRUE(own.permit(LineCause{refusal, 1000, "users", 0}).write);
    EXPECT_EQ(ask(own, LineCause{refusal, 1000, "users", 0}, 100), 0u);
    EXPECT_EQ(ask(own, LineCause{refusal, 1001, "users", 0}, 1), 1u) << "user 1000 left the group's two";
    EXPECT_EQ(ask(own, LineCause{refusal, 1002, "users", 0}, 1), 1u);

    EXPECT_EQ(ask(own, LineCause{refusal, 0, "users", 0}, 100), 100u) << "root is never held back";
}

// Every line left out is said once, in a later line of its topic: random
// traffic of many users, groups and topics over hours, then one last line
// per topic and group once all allowances have grown back, account for
// every line asked for.
TEST(LogThrottle, EveryLineLeftOutIsSaidOnce)
{
    LogThrottle throttle({.linesAtOnce = 5, .secondsPerLine = 60});
    const LogTopic topics[] = {hello, refusal};
    const char* groups[] = {"a", "b"};
    std::mt19937 random(54);
    std::size_t asked = 0, written = 0, said = 0;
    double now = 0;
    for (int i = 0; i < 20000; ++i) {
        now += std::uniform_real_distribution<double>(0, 2)(random);
        const LogTopic& topic = topics[random() % 2];
        std::optional<std::uint32_t> uid;
        if (random() % 10)
            uid = static_cast<std::uint32_t>(random() % 50);
        const LogPermit permit = throttle.permit(LineCause{topic, uid, groups[random() % 2], now});
        ++asked;
        written += permit.write;
        said += permit.leftOut;
    }
    // Each user's count passes to its group once its allowance has grown
    // back; the group's next line says it.
    now += 3600;
    for (const LogTopic& topic : topics)
        for (const char* group : groups) {
            const LogPermit last = throttle.permit(LineCause{topic, std::nullopt, group, now});
            ASSERT_TRUE(last.write);
            said += last.leftOut;
        }
    EXPECT_EQ(written + said, asked);
    EXPECT_GT(said, 0u);
}

// What it remembers grows with the lines it writes, not with the users who
// ask: a hundred thousand users, each asking once a second for an hour,
// leave a handful of allowances, and none once they have grown back.
TEST(LogThrottle, WhatItRemembersIsBoundedByWhatItWrites)
{
    const LineRate rate{.linesAtOnce = 10, .secondsPerLine = 60};
    LogThrottle throttle(rate);
    std::size_t most = 0;
    std::uint32_t uid = 100000;
    for (int second = 0; second < 3600; ++second) {
        for (int i = 0; i < 30; ++i)
            (void)throttle.permit(LineCause{hello, uid++, "users", static_cast<double>(second)});
        most = std::max(most, throttle.rememberedUsers());
    }
    // Kept from a user's line until its allowance grows back (one interval
    // for a single line): the lines of the group in about two intervals.
    EXPECT_LE(most, rate.linesAtOnce + 3);
    (void)throttle.permit(LineCause{hello, 1, "users", 3600 + 20 * 60.0});
    EXPECT_EQ(throttle.rememberedUsers(), 1u) << "only the user that just wrote";
}

// Ordinary use, ten times over, loses nothing: a user whose script shows
// ten dialogs in a row, then one every minute all day, and whose agent
// reconnects ten times at login, has every line written.
TEST(LogThrottle, OrdinaryUseTenTimesOverLosesNoLine)
{
    LogThrottle throttle;
    const LogTopic queued{"dialog queued", LineKind::event};
    const LogTopic connected{"agent connected", LineKind::event};
    EXPECT_EQ(ask(throttle, LineCause{connected, 1000, "", 0}, 10), 10u);
    EXPECT_EQ(ask(throttle, LineCause{queued, 1000, "", 0}, 10), 10u);
    for (int minute = 1; minute <= 24 * 60; ++minute) {
        const LogPermit permit = throttle.permit(LineCause{queued, 1000, "", minute * 60.0});
        ASSERT_TRUE(permit.write) << minute;
        EXPECT_EQ(permit.leftOut, 0u);
    }
}

// A clock set back does not silence anybody for the time it went back:
// each allowance grows again from when it sees the new time.
TEST(LogThrottle, AClockSetBackGrowsAllowancesAgainFromThen)
{
    LogThrottle throttle({.linesAtOnce = 1, .secondsPerLine = 60});
    EXPECT_TRUE(throttle.permit(LineCause{hello, 1000, "users", 100000}).write);
    EXPECT_FALSE(throttle.permit(LineCause{hello, 1000, "users", 5}).write);
    EXPECT_FALSE(throttle.permit(LineCause{hello, 1000, "users", 65}).write) << "the group saw the new time only now";
    const LogPermit permit = throttle.permit(LineCause{hello, 1000, "users", 125});
    EXPECT_TRUE(permit.write);
    EXPECT_EQ(permit.leftOut, 2u);
}

}  // namespace
}  // namespace tallowick
