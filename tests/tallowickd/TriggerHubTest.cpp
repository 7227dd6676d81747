// The trigger hub on a manual clock: the network debounce, the power flip
// read from a power-supply tree on the poll, and the tick beside them.

#include "tallowickd/TriggerHub.hpp"

#include "TallowickKit/Platform/MachineRoots.hpp"
#include "TallowickKit/Workflow/PowerInfo.hpp"

#include "Support/RecordingLog.hpp"
#include "Support/TempDirectory.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace tallowick;

namespace {

class TriggerHubTest : public ::testing::Test {
protected:
    // Runs the loop (pool work comes back in between) until `done` holds or
    // the time is up; whether it held.
    bool drive(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            context.restart();
            context.run_for(std::chrono::milliseconds(5));
            if (done())
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
        }
    }
    void settle() { drive([] { return false; }, std::chrono::milliseconds(100)); }

    ManualClock clock{Date{800000000}};
    tallowick::testing::RecordingLog log;
    asio::io_context context;
};

// A flapping link: three changes within 4 s give one callback, 5 s after the
// last; the path seen first and repeats of the same path give none.
TEST_F(TriggerHubTest, ABurstOfNetworkChangesFiresOnceAfterFiveQuietSeconds)
{
    TriggerSources sources = TriggerSources::none();
    sources.log = &log.log();
    TriggerHub hub(context.get_executor(), clock, sources);
    int changes = 0;
    hub.onNetworkChange = [&] { ++changes; };
    hub.start(30);

    hub.pathUpdate("satisfied|eth0|eth0>010200C0");
    hub.pathUpdate("satisfied|eth0|eth0>010200C0");
    clock.advance(10);
    settle();
    EXPECT_EQ(changes, 0) << "the first path is only recorded";

    hub.pathUpdate("unsatisfied||");
    clock.advance(2);
    hub.pathUpdate("satisfied|eth0|");
    clock.advance(2);
    hub.pathUpdate("satisfied|eth0|eth0>010200C0");
    hub.pathUpdate("satisfied|eth0|eth0>010200C0");
    clock.advance(4.9);
    settle();
    EXPECT_EQ(changes, 0) << "the path has not been quiet for 5 s yet";
    clock.advance(0.1);
    ASSERT_TRUE(drive([&] { return changes == 1; }));
    clock.advance(60);
    settle();
    EXPECT_EQ(changes, 1);

    hub.pathUpdate("satisfied|eth0,wlan0|eth0>010200C0");
    clock.advance(5);
    ASSERT_TRUE(drive([&] { return changes == 2; }));
}

// The power source is read on the poll from a power-supply tree: pulling
// the charger calls back once, a changing charge alone never, plugging it
// in again once more. The poll reads on the blocking pool, or (as in the
// daemon) on a thread of its own that passes on only a changed reading.
class PowerPollTest : public TriggerHubTest, public ::testing::WithParamInterface<bool> {
protected:
    ~PowerPollTest() override
    {
        if (pollThread.joinable()) {
            polls.stop();
            pollThread.join();
        }
    }

    asio::io_context polls{1};
    asio::executor_work_guard<asio::io_context::executor_type> pollWork = asio::make_work_guard(polls);
    std::thread pollThread;
};

INSTANTIATE_TEST_SUITE_P(WhereThePollReads, PowerPollTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnItsOwnThread" : "OnTheBlockingPool"; });

TEST_P(PowerPollTest, OnlyASwitchBetweenBatteryAndACIsAPowerChange)
{
    tallowick::test::TempDirectory tree;
    auto supply = [&](const std::string& online, const std::string& capacity) {
        tree.write("sys/class/power_supply/AC/type", "Mains\n");
        tree.write("sys/class/power_supply/AC/online", online + "\n");
        tree.write("sys/class/power_supply/BAT0/type", "Battery\n");
        tree.write("sys/class/power_supply/BAT0/capacity", capacity + "\n");
    };
    supply("1", "80");
    TriggerSources sources = TriggerSources::none();
    sources.powerPollInterval = 5;
    // Readings run on the pool; the test waits for each poll's to be taken.
    auto readings = std::make_shared<std::atomic<int>>(0);
    sources.readOnAC = [roots = MachineRoots::under(tree.path().string()), readings] {
        const bool onAC = PowerInfo::current(roots).onAC;
        ++*readings;
        return onAC;
    };
    sources.log = &log.log();
    if (GetParam()) {
        pollThread = std::thread([this] { polls.run(); });
        sources.pollExecutor = polls.get_executor();
    }
    TriggerHub hub(context.get_executor(), clock, sources);
    int changes = 0;
    int ticks = 0;
    hub.onPowerChange = [&] { ++changes; };
    hub.onTick = [&] { ++ticks; };
    hub.start(30);
    ASSERT_TRUE(drive([&] { return clock.pendingTimers() == 2; })) << "the tick and the poll";
    // The reading taken at start runs on the pool too: the files change only
    // once it is done, or it could meet them half written.
    ASSERT_TRUE(drive([&] { return *readings == 1; })) << "the reading at start";

    const struct {
        const char* what;
        const char* online;
        const char* capacity;
        int changes;
    } steps[] = {
        {"unchanged", "1", "80", 0},
        {"the charge alone", "1", "85", 0},
        {"the charger pulled", "0", "85", 1},
        {"discharging", "0", "60", 1},
        {"the charger back", "1", "60", 2},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        supply(step.online, step.capacity);
        const int before = *readings;
        clock.advance(5);
        ASSERT_TRUE(drive([&] { return *readings > before; })) << "no poll";
        EXPECT_TRUE(drive([&] { return changes == step.changes; })) << changes;
    }
    EXPECT_TRUE(log.contains("INFO Power source: battery")) << log.joined();
    EXPECT_EQ(ticks, 1) << "the tick runs beside the poll, first 5 s after start";
}

} // namespace
