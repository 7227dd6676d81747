/*
 * Tests that OnceFlag's claim returns true exactly once, both for sequential calls and when many
 * threads race.
 */
#include "TallowickKit/System/OnceFlag.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tallowick {
namespace {

TEST(OnceFlag, OnlyTheFirstClaimSucceeds)
{
    OnceFlag flag;
    EXPECT_TRUE(flag.claim());
    EXPECT_FALSE(flag.claim());
    EXPECT_FALSE(flag.claim());
}

// The flag exists to settle races: with many contenders released at once,
// exactly one may win.
TEST(OnceFlag, ExactlyOneOfManyConcurrentClaimsSucceeds)
{
    // Twenty rounds of eight threads give the race many chances to let two claims succeed.
    for (int round = 0; round < 20; ++round) {
        OnceFlag flag;
        std::atomic<bool> go{false};
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                // Every thread spins until go is set, so all of them claim at nearly the same
                // moment.
                while (!go.load()) {
                }
                if (flag.claim()) {
                    winners.fetch_add(1);
                }
            });
        }
        go.store(true);
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(winners.load(), 1);
    }
}

}  // namespace
}  // namespace tallowick
