// A full-screen dialog on two monitors takes the keyboard with its own
// window: the backdrop of the other monitor never has it, so Return answers
// the dialog without a click, under a window manager as on a desktop. The
// dialog is in the desktop's full-screen state, kept above, and the window
// manager makes it the active window again after another was brought over
// it.

#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/Polling.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {
namespace {

using namespace std::chrono_literals;

// Where the window with the keyboard is ("X,Y"); empty while none has it.
std::string focusedWindowPosition(const test::VirtualDisplay& display) {
    const test::ChildResult result = display.xdotool({"getwindowfocus", "getwindowgeometry"}, 10s);
    const std::string marker = "Position: ";
    const auto at = result.out.find(marker);
    if (result.status != 0 || at == std::string::npos)
        return {};
    const auto end = result.out.find(' ', at + marker.size());
    return result.out.substr(at + marker.size(), end - at - marker.size());
}

TEST(FullscreenFocus, TheDialogsOwnWindowHasTheKeyboardOnTwoMonitors) {
    test::VirtualDisplay display({.width = 2560,
                                  .height = 800,
                                  .windowManager = true,
                                  .monitors = {{0, 0, 1280, 800}, {1280, 0, 1280, 800}}});
    ASSERT_TRUE(display.ok());
    test::BackgroundProcess preview(
        test::cliPath(), {"preview", TALLOWICK_FIXTURES "/accessibility/dialogs.json", "--dialog", "fullscreen"},
        test::BackgroundProcess::Options{
            {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "TALLOWICK_APPEARANCE=light",
             "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
            true});
    ASSERT_FALSE(display.waitForWindow("^Update required$").empty());
    // The card is on the first monitor, the main one; the keyboard comes to
    // it by itself (nothing here activates a window).
    std::string position;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            position = focusedWindowPosition(display);
            return position == "0,0";
        },
        60s))
        << "the keyboard is at " << position;
    // The window manager may give the full-screen card the keyboard while
    // the dialog still holds its keys: as a person would, Return is pressed
    // again while the dialog stays, each time after a quiet moment longer
    // than the hold.
    std::optional<int> ended;
    for (int tries = 0; tries < 20 && !ended; ++tries) {
        ASSERT_TRUE(display.pressKey("Return"));
        ended = preview.waitFor(3s);
    }
    ASSERT_EQ(ended, std::optional<int>(0)) << "Return did not reach the dialog";
    std::string out;
    while (auto line = preview.readLine(5s))
        out += *line + "\n";
    EXPECT_THAT(out, ::testing::HasSubstr("\"button\": \"restart\""));
}

TEST(FullscreenFocus, TheDialogIsFullScreenAboveAndActiveAgainAfterAnotherWindow) {
    test::VirtualDisplay display({.windowManager = true});
    ASSERT_TRUE(display.ok());
    const std::vector<std::string> environment = {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
                                                  "TALLOWICK_APPEARANCE=light",
                                                  "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    test::BackgroundProcess preview(
        test::cliPath(), {"preview", TALLOWICK_FIXTURES "/accessibility/dialogs.json", "--dialog", "fullscreen"},
        test::BackgroundProcess::Options{environment, true});
    const std::string dialog = display.waitForWindow("^Update required$");
    ASSERT_FALSE(dialog.empty());
    std::string states;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            states = display.run("xprop", {"-id", dialog, "_NET_WM_STATE"}, 10s).out;
            return states.find("_NET_WM_STATE_FULLSCREEN") != std::string::npos &&
                   states.find("_NET_WM_STATE_ABOVE") != std::string::npos;
        },
        60s))
        << states;
    const std::string geometry = display.xdotool({"getwindowgeometry", dialog}, 10s).out;
    EXPECT_THAT(geometry, ::testing::HasSubstr("Position: 0,0"));
    EXPECT_THAT(geometry, ::testing::HasSubstr("Geometry: 1280x800"));
    ASSERT_TRUE(display.waitUntilActive(dialog));

    // Every change of the window with the keyboard, as the window manager
    // says it (the first line is the one now).
    test::BackgroundProcess active("xprop", {"-spy", "-root", "_NET_ACTIVE_WINDOW"},
                                   test::BackgroundProcess::Options{{"DISPLAY=" + display.name()}, false});
    const auto hex = [](const std::string& id) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", std::stoul(id));
        return std::string(text);
    };
    const auto waitForActive = [&](const std::string& id) {
        while (const auto line = active.readLine(60s)) {
            if (line->ends_with(" " + hex(id)))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(waitForActive(dialog));
    test::BackgroundProcess other("xmessage", {"-name", "intruder", "another window"},
                                  test::BackgroundProcess::Options{{"DISPLAY=" + display.name()}, false});
    const std::string intruder = display.waitForWindow("^intruder$");
    ASSERT_FALSE(intruder.empty());
    // Brought forward as Alt+Tab or a click would.
    ASSERT_EQ(display.xdotool({"windowactivate", intruder}, 10s).status, 0);
    ASSERT_TRUE(waitForActive(intruder)) << "the other window never had the keyboard";
    EXPECT_TRUE(waitForActive(dialog)) << "the dialog did not take the keyboard back";
    const std::string stacking = display.run("xprop", {"-root", "_NET_CLIENT_LIST_STACKING"}, 10s).out;
    EXPECT_TRUE(stacking.ends_with(hex(dialog) + "\n")) << "not the topmost window: " << stacking;
}

} // namespace
} // namespace tallowick
