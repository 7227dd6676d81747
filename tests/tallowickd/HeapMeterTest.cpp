// The daemon's measure of what work takes on the heap, and its bound on
// what work may take: real sizes, the allocator's rounding included, and a
// failure that work allowing for std::bad_alloc survives.

#include "tallowickd/HeapMeter.hpp"

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

using namespace tallowick;

namespace {

// What a thread allocates and gives back is measured as allocated.
TEST(HeapMeter, MeasuresWhatWorkKeeps)
{
    const std::int64_t before = HeapMeter::threadBytes();
    auto kept = std::make_unique<std::vector<char>>(100000);
    const std::int64_t held = HeapMeter::threadBytes() - before;
    EXPECT_GE(held, 100000);
    EXPECT_LT(held, 100000 + 256);
    kept.reset();
    EXPECT_EQ(HeapMeter::threadBytes(), before);

    const std::int64_t beforeText = HeapMeter::threadBytes();
    const std::string text(5000, 't');
    EXPECT_GE(HeapMeter::threadBytes() - beforeText, 5001);
    EXPECT_LT(HeapMeter::threadBytes() - beforeText, 5100);
    const std::int64_t beforeShort = HeapMeter::threadBytes();
    const std::string shortText("short");
    EXPECT_EQ(HeapMeter::threadBytes(), beforeShort) << "kept in the string itself";
}

// Past its bound an allocation fails, and the failure is remembered; what
// the work held meanwhile, at the most, is known. An inner bound applies
// while it lives.
TEST(HeapMeter, ALimitRefusesWhatWouldPassIt)
{
    HeapMeter::Limit outer(1 << 20);
    std::vector<char> within(1 << 19);
    EXPECT_FALSE(outer.reached());
    EXPECT_THROW(std::vector<char>(1 << 20), std::bad_alloc);
    EXPECT_TRUE(outer.reached());
    EXPECT_GE(outer.peak(), std::size_t{1} << 19);
    {
        HeapMeter::Limit inner(1000);
        EXPECT_THROW(std::string(2000, 'x'), std::bad_alloc);
        EXPECT_TRUE(inner.reached());
    }
    EXPECT_NO_THROW(std::vector<char>(1 << 18));
    // What the allocator really gave it (glibc rounds a large block up to
    // whole pages).
    EXPECT_EQ(outer.held(), static_cast<std::int64_t>(::malloc_usable_size(within.data())));
}

// A limit belongs to the thread that made it, and ends as the innermost
// there: one ended on another thread would leave both threads' bounds
// pointing at nothing, so the process ends at once, saying why.
TEST(HeapMeterDeathTest, ALimitEndedAwayFromItsThreadEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto limit = std::make_unique<HeapMeter::Limit>(1 << 20);
            std::thread([&limit] { limit.reset(); }).join();
        },
        "a heap limit ended away from its thread or its turn");
    EXPECT_DEATH(
        {
            auto outer = std::make_unique<HeapMeter::Limit>(1 << 20);
            HeapMeter::Limit inner(1 << 10);
            outer.reset();
        },
        "a heap limit ended away from its thread or its turn");
}

// Reading a request under every bound from none to enough: it is read, or
// it fails as too large, and nothing else happens (no crash, nothing
// left held).
TEST(HeapMeter, ReadingUnderAnyBoundFailsCleanly)
{
    std::string options;
    for (int i = 0; i < 200; ++i)
        options += (i ? "," : "") + std::string("\"option ") + std::to_string(i) + "\"";
    const std::string payload =
        R"({"show":{"_0":{"dialog":{"ID":"d","Title":"Pick {{env.A}}","Message":"# Heading\n\nText",)"
        R"("Fields":[{"ID":"o","Type":"dropdown","Label":"Pick","Options":[)" +
        options + R"(]},{"ID":"t","Type":"text","Label":"Name","Required":true}],)"
        R"("Buttons":[{"ID":"ok","Label":"OK","Role":"primary"}]},"wait":true,"environment":{"TALLOWICK_VAR_A":"x"}}}})";
    const std::int64_t before = HeapMeter::threadBytes();
    std::size_t needed = 0;
    for (std::size_t bound = 0;; bound += 512) {
        HeapMeter::Limit limit(bound);
        try {
            const DaemonRequest request = XPCCodec::decode<DaemonRequest>(payload);
            ASSERT_TRUE(request.as<DaemonRequest::Show>());
            needed = bound;
            break;
        } catch (const std::exception&) {
            ASSERT_TRUE(limit.reached()) << "failed within its bound " << bound;
        }
        ASSERT_EQ(HeapMeter::threadBytes(), before) << "nothing held after a failure under " << bound;
    }
    EXPECT_GT(needed, 4096u);
}

} // namespace
