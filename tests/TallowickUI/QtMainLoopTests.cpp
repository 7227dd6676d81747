#include "TallowickUI/Model/QtMainLoop.hpp"

#include "ViewRendering.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tallowick {
namespace {

// Runs the event loop until `done` holds; false when it never does.
template <class Condition>
bool runUntil(Condition done) {
    QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(QtMainLoop, ATimerMayStopItselfFromItsOwnTick) {
    testing::ensureGuiApplication();
    QtMainLoop loop;
    int ticks = 0;
    std::unique_ptr<MainLoop::Timer> timer;
    // As the dialog model does when its time-out finishes it.
    timer = loop.startRepeating(std::chrono::milliseconds(1), [&] {
        if (++ticks == 3)
            timer.reset();
    });
    ASSERT_TRUE(runUntil([&] { return ticks >= 3; }));
    EXPECT_EQ(timer, nullptr);
    // Stopped for good: let the loop run a little more without further ticks.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(ticks, 3);
}

TEST(QtMainLoop, WorkPostedFromAnotherThreadRunsOnTheUIThread) {
    testing::ensureGuiApplication();
    QtMainLoop loop;
    std::atomic<bool> ran{false};
    std::thread::id where;
    std::thread([&] {
        loop.post([&] {
            where = std::this_thread::get_id();
            ran = true;
        });
    }).join();
    ASSERT_TRUE(runUntil([&] { return ran.load(); }));
    EXPECT_EQ(where, std::this_thread::get_id());
}

} // namespace
} // namespace tallowick
