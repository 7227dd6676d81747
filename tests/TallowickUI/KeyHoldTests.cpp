// The hold on a dialog's answering keys ends only once the keyboard has been
// quiet for its moment since the dialog appeared: typing that goes on (keys
// reaching the dialog, or the desktop saying something was touched) keeps
// it. The dialog getting the keyboard while the person may be typing holds
// them again. Time moves by hand: each fire() is one quarter of the moment.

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
    int changes = 0;
    KeyHold hold{loop, 1000ms, [this] { return desktopIdle; }, [this] { ++changes; }};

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
    EXPECT_EQ(scene.changes, 1);
    // Its timer goes once it is over; a second start holds nothing anew.
    EXPECT_EQ(scene.loop->runningTimers(), 0u);
    scene.hold.start();
    EXPECT_FALSE(scene.hold.held());
    scene.loop->fire();
    EXPECT_EQ(scene.changes, 1);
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
    EXPECT_EQ(scene.changes, 1);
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
    EXPECT_EQ(scene.changes, 1);
}

TEST(KeyHold, ADesktopLongIdleDoesNotShortenTheMomentSinceTheStart) {
    Scene scene;
    scene.desktopIdle = std::chrono::hours(3);
    scene.hold.start();
    EXPECT_EQ(scene.firesUntilReleased(10), 4);
}

// The dialog gets the keyboard after its hold: whether the keys that now
// reach it may answer depends on what the desktop says of the moment before.
TEST(KeyHold, GettingTheKeyboardHoldsAgainUnlessTheDesktopWasQuietForTheMoment) {
    const struct {
        const char* what;
        std::optional<std::chrono::milliseconds> idleAtTheTaking;
        bool heldAgain;
    } cases[] = {
        {"quiet for the moment: the next key follows a quiet moment", 1000ms, false},
        {"long quiet", std::chrono::hours(2), false},
        {"the person typed elsewhere a moment ago (the hold ended on a stale reading)", 900ms, true},
        {"typing on", 0ms, true},
        {"nothing tells: keys reaching the dialog must first be quiet", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.desktopIdle = c.idleAtTheTaking ? std::optional(std::chrono::hours(1)) : std::nullopt;
        scene.hold.start();
        ASSERT_EQ(scene.firesUntilReleased(10), 4);
        scene.desktopIdle = c.idleAtTheTaking;
        scene.hold.keyboardTaken();
        EXPECT_EQ(scene.hold.held(), c.heldAgain);
        EXPECT_EQ(scene.changes, c.heldAgain ? 2 : 1) << "each change is told once";
        if (!c.heldAgain)
            continue;
        // Held again, a full moment of quiet from the taking ends it.
        scene.desktopIdle = c.idleAtTheTaking ? std::optional(std::chrono::hours(1)) : std::nullopt;
        EXPECT_EQ(scene.firesUntilReleased(10), 4);
        EXPECT_EQ(scene.changes, 3);
        scene.loop->runPosted();
        EXPECT_EQ(scene.loop->runningTimers(), 0u);
    }
}

// A person typing at eight keys a second into a window the desktop cannot
// see (a Wayland program while the dialog, on Xwayland, has no idle
// interface to ask): the dialog, given the keyboard, swallows what follows
// without answering for as long as the typing goes on, and answers only after
// a quiet moment.
TEST(KeyHold, KeysTypedOnIntoTheDialogAfterItTookTheKeyboardAnswerNothingUntilQuiet) {
    Scene scene;
    scene.hold.start();
    ASSERT_EQ(scene.firesUntilReleased(10), 4) << "nothing reached the dialog, and nothing else tells";
    scene.hold.keyboardTaken();
    ASSERT_TRUE(scene.hold.held());
    // Two keys each quarter, for ten seconds.
    for (int quarter = 0; quarter < 40; ++quarter) {
        scene.loop->fire();
        ASSERT_TRUE(scene.hold.held()) << "after " << quarter + 1 << " quarters of typing";
        scene.hold.keyPressed();
        scene.hold.keyPressed();
    }
    EXPECT_EQ(scene.firesUntilReleased(10), 4);
    EXPECT_EQ(scene.changes, 3);
}

// Getting the keyboard changes nothing before the dialog is on screen, while
// it is held anyway, or with a hold of nothing.
TEST(KeyHold, GettingTheKeyboardWhileHeldOrWithoutAHoldChangesNothing) {
    Scene before;
    before.hold.keyboardTaken();
    EXPECT_FALSE(before.hold.held());
    EXPECT_EQ(before.loop->timersStarted, 0);

    Scene held;
    held.hold.start();
    held.loop->fire();
    held.loop->fire();
    held.hold.keyboardTaken();
    EXPECT_EQ(held.firesUntilReleased(10), 2) << "the moment since the start goes on";
    EXPECT_EQ(held.changes, 1);

    auto loop = std::make_shared<testing::ManualMainLoop>();
    int changes = 0;
    KeyHold none(loop, 0ms, {}, [&] { ++changes; });
    none.start();
    none.keyboardTaken();
    EXPECT_FALSE(none.held());
    EXPECT_EQ(changes, 0);
}

// Held again from inside the tick that ended the hold (a toolkit that
// activates at once): the new hold has its own timer, and the old one's
// posted removal leaves it running.
TEST(KeyHold, HeldAgainAsTheHoldEndsKeepsTheNewTimer) {
    auto loop = std::make_shared<testing::ManualMainLoop>();
    std::unique_ptr<KeyHold> hold;
    int changes = 0;
    hold = std::make_unique<KeyHold>(loop, 1000ms, KeyHold::DesktopIdle{}, [&] {
        if (++changes == 1)
            hold->keyboardTaken();
    });
    hold->start();
    for (int i = 0; i < 4; ++i)
        loop->fire();
    EXPECT_TRUE(hold->held());
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(loop->runningTimers(), 1u);
    for (int i = 0; i < 3; ++i)
        loop->fire();
    EXPECT_TRUE(hold->held()) << "the old timer's ticks are not the new hold's";
    loop->fire();
    EXPECT_FALSE(hold->held());
    EXPECT_EQ(loop->runningTimers(), 0u);
}

TEST(KeyHold, AMomentOfNothingHoldsNothing) {
    auto loop = std::make_shared<testing::ManualMainLoop>();
    int changes = 0;
    KeyHold hold(loop, 0ms, {}, [&] { ++changes; });
    hold.start();
    EXPECT_FALSE(hold.held());
    EXPECT_EQ(loop->timersStarted, 0);
    EXPECT_EQ(changes, 0) << "nothing was held, so nothing is released";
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
