// How users' requests take turns: one running per user, a bounded number
// at once, the longest-waiting user next; parked and overlong requests give
// their slot to the next.

#include "tallowickd/RequestScheduler.hpp"

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tallowick;

namespace {

class RequestSchedulerTest : public ::testing::Test {
protected:
    void make(RequestScheduler::Limits limits)
    {
        scheduler = RequestScheduler::create(context.get_executor(), clock, limits);
    }
    // Queues a request named `name` of `user`; when it starts its slot is
    // kept under its name until the test ends it.
    void queue(std::uint64_t user, const std::string& name, std::uint64_t connection = 0)
    {
        scheduler->enqueue(user, connection ? connection : user, [this, name](std::shared_ptr<RequestScheduler::Slot> slot) {
            order.push_back(name);
            slots[name] = std::move(slot);
        });
    }
    // Ends a started request; the next may start inside this call.
    void end(const std::string& name)
    {
        const auto found = slots.find(name);
        ASSERT_NE(found, slots.end()) << name << " has not started";
        std::shared_ptr<RequestScheduler::Slot> slot = std::move(found->second);
        slots.erase(found);
        slot.reset();
    }
    void advance(double seconds)
    {
        clock.advance(seconds);
        context.restart();
        context.poll();
    }

    asio::io_context context;
    ManualClock clock;
    std::shared_ptr<RequestScheduler> scheduler;
    std::vector<std::string> order;
    std::map<std::string, std::shared_ptr<RequestScheduler::Slot>> slots;
};

// A user with many requests waiting delays another's first by at most one
// request: users take turns, one request each, in the order they came.
TEST_F(RequestSchedulerTest, UsersTakeTurns)
{
    make({.workSlots = 1});
    for (int i = 1; i <= 3; ++i)
        queue(1, "a" + std::to_string(i));
    queue(2, "b1");
    queue(3, "c1");
    EXPECT_EQ(order, (std::vector<std::string>{"a1"}));
    while (order.size() < 5 && !slots.empty())
        end(order.back());
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3"}));
    EXPECT_EQ(scheduler->started(), 5u);
}

// With several slots, still one request of a user at a time; a parked one
// (waiting on a person, or a build shared with others) frees its slot and
// does not count against its user.
TEST_F(RequestSchedulerTest, OneRunningRequestPerUserAndParkedOnesFreeTheirSlot)
{
    make({.workSlots = 2});
    queue(1, "a1");
    queue(1, "a2");
    queue(2, "b1");
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1"})) << "a2 waits for a1, not for a slot";
    queue(3, "c1");
    slots["a1"]->park();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1"})) << "a1 waits without its slot; c1 came first";
    end("b1");
    EXPECT_EQ(order.back(), "a2");
    EXPECT_EQ(scheduler->running(), 2u);
}

// A request that runs past the slot's time goes on without it; a user
// with as many such requests as allowed waits until one of them ends.
TEST_F(RequestSchedulerTest, OverlongRequestsGoOnWithoutTheirSlot)
{
    make({.workSlots = 1, .workSlotSeconds = 5, .backgroundPerUser = 1});
    queue(1, "a1");
    queue(1, "a2");
    queue(2, "b1");
    advance(4.9);
    EXPECT_EQ(order, (std::vector<std::string>{"a1"}));
    advance(0.1);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1"}));
    end("b1");
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1"})) << "a1 still runs in the background";
    end("a1");
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2"}));
}

// A connection that has gone takes its waiting requests with it, and what
// they held is given back; those already running go on.
TEST_F(RequestSchedulerTest, CancellingAConnectionDropsItsWaitingRequests)
{
    make({.workSlots = 1});
    auto held = std::make_shared<int>(0);
    queue(1, "a1", 10);
    scheduler->enqueue(1, 10, [held](std::shared_ptr<RequestScheduler::Slot>) { FAIL() << "dropped"; });
    queue(1, "a3", 11);
    EXPECT_EQ(held.use_count(), 2);
    scheduler->cancel(10);
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(scheduler->cancelled(), 1u);
    end("a1");
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "a3"}));
}

} // namespace
