// The hold on a dialog's answering keys ends only once the keyboard has been
// quiet for its moment since the dialog appeared: typing that goes on (keys
// reaching the dialog, or the desktop saying something was touched) keeps
// it. Time moves by hand: each fire() is one quarter of the moment.

#include "TallowickUI/Model/KeyHold.hpp"

#include "ManualMainLoop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace tallowick {
namespace {

using namespace std::chrono_literals;

struct Scene {
    std::shared_ptr<testing::ManualMainLoop> loop = std::make_shared<testing::ManualMainLoop>();
    std::optional<std::chrono::milliseconds> desktopIdle;
    int released = 0;
    KeyHold hold{loop, 1000ms, [this] { return desktopIdle; }, [this] { ++released; }};

    // Moves time on until the hold ends, for at most `steps` quarters;
    // the number of quarters that passed.
    int firesUntilReleased(int steps) {
        for (int i = 1; i <= steps; ++i) {
            loop->fire();
            if (!hold.held())
                return i;
        }
        return -1;
    }
};

TEST(KeyHold, EndsAMomentAfterTheStartWhenNothingIsTyped) {
    Scene scene;
    EXPECT_FALSE(scene.hold.held()) << "nothing is held before the dialog is on screen";
    scene.hold.start();
    ASSERT_TRUE(scene.hold.held());
    EXPECT_EQ(scene.loop->lastInterval, 250ms) << "quiet is judged every quarter of the moment";
    EXPECT_EQ(scene.firesUntilReleased(10), 4);
    EXPECT_EQ(scene.released, 1);
    // Its timer goes once it is over; a second start holds nothing anew.
    EXPECT_EQ(scene.loop->runningTimers(), 0u);
    scene.hold.start();
    EXPECT_FALSE(scene.hold.held());
    scene.loop->fire();
    EXPECT_EQ(scene.released, 1);
}

TEST(KeyHold, AKeyThatReachesTheDialogStartsTheMomentAgain) {
    Scene scene;
    scene.hold.start();
    scene.loop->fire();
    scene.loop->fire();
    scene.loop->fire();
    scene.hold.keyPressed();
    EXPECT_EQ(scene.firesUntilReleased(10), 4) << "a full moment after the key";
    // Keys after the hold change nothing.
    scene.hold.keyPressed();
    EXPECT_FALSE(scene.hold.held());
    EXPECT_EQ(scene.released, 1);
}

TEST(KeyHold, TypingElsewhereOnTheDesktopKeepsItWhileItGoesOn) {
    Scene scene;
    scene.hold.start();
    // Someone types in another window: the desktop was touched a moment
    // ago at every check.
    scene.desktopIdle = 120ms;
    EXPECT_EQ(scene.firesUntilReleased(40), -1);
    EXPECT_TRUE(scene.hold.held());
    // They stop: once the desktop has been left alone for the moment, the
    // hold ends at the next check.
    scene.desktopIdle = 1000ms;
    EXPECT_EQ(scene.firesUntilReleased(1), 1);
    EXPECT_EQ(scene.released, 1);
}

TEST(KeyHold, ADesktopLongIdleDoesNotShortenTheMomentSinceTheStart) {
    Scene scene;
    scene.desktopIdle = std::chrono::hours(3);
    scene.hold.start();
    EXPECT_EQ(scene.firesUntilReleased(10), 4);
}

TEST(KeyHold, AMomentOfNothingHoldsNothing) {
    auto loop = std::make_shared<testing::ManualMainLoop>();
    int released = 0;
    KeyHold hold(loop, 0ms, {}, [&] { ++released; });
    hold.start();
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(loop->timersStarted, 0);
    EXPECT_EQ(released, 0) << "nothing was held, so nothing is released";
}

TEST(KeyHold, ItsOwnerMayGoWithTheRelease) {
    auto loop = std::make_shared<testing::ManualMainLoop>();
    std::unique_ptr<KeyHold> hold;
    hold = std::make_unique<KeyHold>(loop, 4ms, KeyHold::DesktopIdle{}, [&hold] { hold.reset(); });
    hold->start();
    for (int i = 0; i < 4; ++i)
        loop->fire();
    EXPECT_FALSE(hold);
    // What the gone hold left for the loop finds it gone.
    loop->fire();
    loop->runPosted();
}

} // namespace
} // namespace tallowick
