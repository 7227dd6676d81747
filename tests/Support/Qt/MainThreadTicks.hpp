#pragma once

// A tick counter on the main thread: a 10 ms timer that counts its ticks
// whenever the test runs Qt's events. While the count goes up, nothing holds
// the main thread; a blocking call in between would stop it until the call
// returns. Tests read the count as an outcome, never its pace.
//
//     MainThreadTicks ticks;
//     ... start a call that a stand-in never answers ...
//     const int before = ticks.count();
//     ASSERT_TRUE(runQtUntil([&] { return ticks.count() >= before + 3; }));
//     EXPECT_FALSE(answered);  // the main thread turned while the call waits

#include <QTimer>

namespace tallowick::test {

class MainThreadTicks {
public:
    MainThreadTicks() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { ++count_; });
        timer_.start();
    }

    int count() const { return count_; }

private:
    QTimer timer_;
    int count_ = 0;
};

} // namespace tallowick::test
