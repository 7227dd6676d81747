// A full-screen dialog on two monitors takes the keyboard with its own
// window: the backdrop of the other monitor never has it, so Return answers
// the dialog without a click, under a window manager as on a desktop.

#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/Polling.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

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
    ASSERT_TRUE(display.pressKey("Return"));
    ASSERT_EQ(preview.waitFor(60s), std::optional<int>(0)) << "Return did not reach the dialog";
    std::string out;
    while (auto line = preview.readLine(5s))
        out += *line + "\n";
    EXPECT_THAT(out, ::testing::HasSubstr("\"button\": \"restart\""));
}

} // namespace
} // namespace tallowick
