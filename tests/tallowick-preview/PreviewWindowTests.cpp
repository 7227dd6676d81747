#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/DialogGalleryFile.hpp"
#include "Support/Polling.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/VirtualDisplay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tallowick {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::BackgroundProcess;
using test::ChildResult;
using test::waitUntil;

// `tallowick preview` showing a dialog on a display of the test's own, driven
// with xdotool and wmctrl like a user would.
class WindowPreview {
public:
    // Previews dialogs of `document` (the gallery unless given).
    explicit WindowPreview(const test::VirtualDisplay& display, const std::string& document = test::dialogGalleryJSON())
        : display_(display) {
        std::ofstream(folder_ / "gallery.json") << document;
    }

    // `environment` ("NAME=value") adds to what the preview gets.
    void start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {}) {
        // env sets what the test's own environment may already hold
        // (QT_QPA_PLATFORM=offscreen in CI); the shell keeps standard error.
        std::vector<std::string> all = environment;
        all.insert(all.end(), {"DISPLAY=" + display_.name(),
                               "QT_QPA_PLATFORM=xcb",
                               "XDG_RUNTIME_DIR=" + folder_.path().string(),
                               "TALLOWICK_APPEARANCE=light",
                               // libxkbcommon reads its X keymap names with
                               // strndup past their end, which strict
                               // string checks report inside Qt's xcb plugin.
                               "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1",
                               "ERRORS=" + (folder_ / "stderr").string(),
                               "/bin/sh",
                               "-c",
                               "exec \"$@\" 2>\"$ERRORS\"",
                               "sh",
                               test::cliPath(),
                               "preview",
                               (folder_ / "gallery.json").string()});
        all.insert(all.end(), arguments.begin(), arguments.end());
        process_ = std::make_unique<BackgroundProcess>("env", all);
    }

    ChildResult tool(const std::string& program, const std::vector<std::string>& arguments) const {
        return display_.run(program, arguments);
    }

    // Waits until a window with exactly this name is mapped; its id.
    std::string waitForWindow(const std::string& title) const {
        std::string pattern;
        for (char c : title)
            pattern += std::string(std::strchr(".?*+()[]{}|^$\\", c) && c ? "\\" : "") + c;
        return display_.waitForWindow("^" + pattern + "$");
    }

    bool key(const std::string& window, const std::string& key) const { return display_.press(window, key); }

    // Presses `key` in the window once it has taken the keyboard
    // (VirtualDisplay::press) and waits for the preview to end; its exit
    // status. Should the preview go on, it is pressed again.
    std::optional<int> answer(const std::string& window, const std::string& key) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!this->key(window, key))
                break;
            if (auto status = process_->waitFor(10s))
                return finish(status);
        }
        return finish();
    }

    // The exit status, once the process has ended by itself.
    std::optional<int> finish(std::optional<int> status = std::nullopt) {
        if (!status)
            status = process_->waitFor(30s);
        if (!status)
            process_->stop(9);
        std::string line;
        while (auto next = process_->readLine(1s))
            out_ += *next + "\n";
        return status;
    }

    const std::string& out() const { return out_; }
    std::string err() const {
        std::ifstream in(folder_ / "stderr");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The mapped windows whose name holds this text.
    int mappedWindows(const std::string& name) const {
        const ChildResult tree = tool("xwininfo", {"-root", "-tree"});
        int count = 0;
        std::istringstream lines(tree.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"" + name + "\"") == std::string::npos)
                continue;
            const std::string id = line.substr(line.find("0x"), line.find(' ', line.find("0x")) - line.find("0x"));
            if (tool("xwininfo", {"-id", id}).out.find("IsViewable") != std::string::npos)
                ++count;
        }
        return count;
    }

    // The window's position and size as xwininfo reports them.
    std::string geometry(const std::string& window) const {
        const ChildResult info = tool("xwininfo", {"-id", window});
        auto value = [&](const std::string& label) {
            const auto at = info.out.find(label);
            return at == std::string::npos ? std::string("?") : info.out.substr(at + label.size(), info.out.find('\n', at) - at - label.size());
        };
        return value("Absolute upper-left X:  ") + "," + value("Absolute upper-left Y:  ") + " " + value("Width: ") +
               "x" + value("Height: ");
    }

private:
    const test::VirtualDisplay& display_;
    test::TempDirectory folder_;
    std::unique_ptr<BackgroundProcess> process_;
    std::string out_;
};

// Each test: a display with a window manager, one preview on it.
class PreviewWindow : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(display_.ok()); }

    // Previews `dialog` of the gallery and waits for its window, titled
    // `title` (window_).
    void open(const std::string& dialog, const std::string& title) {
        title_ = title;
        preview_.start({"--dialog", dialog});
        window_ = preview_.waitForWindow(title);
        ASSERT_FALSE(window_.empty()) << preview_.err();
    }

    // Presses `key` in the window and waits for the preview to end; its
    // exit status.
    std::optional<int> answer(const std::string& key) { return preview_.answer(window_, key); }

    // Asks the window manager to close the window, as its close button does.
    void askToClose() const { preview_.tool("wmctrl", {"-c", title_}); }

    // How many windows of that title are on screen.
    int mapped() const { return preview_.mappedWindows(title_); }

    test::VirtualDisplay display_{{.windowManager = true}};
    WindowPreview preview_{display_};
    std::string window_;
    std::string title_;
};

TEST_F(PreviewWindow, ReturnPressesThePrimaryButtonAndOnlyDescribesItsActions) {
    ASSERT_NO_FATAL_FAILURE(open("actions", "Install the VPN profile"));
    ASSERT_EQ(answer("Return"), std::optional<int>(0)) << preview_.err();
    EXPECT_THAT(preview_.out(), HasSubstr("\"button\": \"install\""));
    EXPECT_THAT(preview_.out(), HasSubstr("\"runID\": \"preview\""));
    EXPECT_THAT(preview_.out(), HasSubstr("\"outcome\": \"button\""));
    EXPECT_THAT(preview_.err(), HasSubstr("[preview] would run openURL(\"https://vpn.example.com/profile\")\n"
                                         "[preview] would run runScript(id: \"install-vpn\")\n"));
    EXPECT_EQ(mapped(), 0);
}

TEST_F(PreviewWindow, EscapePressesTheCancelButton) {
    ASSERT_NO_FATAL_FAILURE(open("actions", "Install the VPN profile"));
    ASSERT_EQ(answer("Escape"), std::optional<int>(2)) << preview_.err();
    EXPECT_THAT(preview_.out(), HasSubstr("\"button\": \"cancel\""));
    EXPECT_EQ(preview_.err().find("would run"), std::string::npos);
}

// The first field has the keyboard as soon as the window has it: what the
// user types at once is kept.
TEST_F(PreviewWindow, AClosableWindowClosedByTheWindowManagerEndsDismissedWithTheTypedValues) {
    ASSERT_NO_FATAL_FAILURE(open("actions", "Install the VPN profile"));
    ASSERT_TRUE(display_.waitUntilActive(window_)) << preview_.err();
    preview_.tool("xdotool", {"type", "--delay", "20", "late"});
    askToClose();
    ASSERT_EQ(preview_.finish(), std::optional<int>(5)) << preview_.err();
    EXPECT_THAT(preview_.out(), HasSubstr("\"outcome\": \"dismissed\""));
    EXPECT_THAT(preview_.out(), HasSubstr("\"note\": \"late\""));
    EXPECT_EQ(mapped(), 0);
}

TEST_F(PreviewWindow, AWindowThatMayNotBeClosedStaysWhenTheWindowManagerAsks) {
    ASSERT_NO_FATAL_FAILURE(open("order", "Remove the old VPN client?"));
    askToClose();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(mapped(), 1);
    ASSERT_EQ(answer("Escape"), std::optional<int>(2)) << preview_.err();
    EXPECT_THAT(preview_.out(), HasSubstr("\"button\": \"close\""));
}

TEST_F(PreviewWindow, TheLoginWindowNoticeSitsBelowTheTopLetsClicksPassAndTimesOut) {
    ASSERT_NO_FATAL_FAILURE(open("notice", "Maintenance tonight"));
    const std::string geometry = preview_.geometry(window_);
    // 440 wide, centred on the 1280-wide screen, its top 40 below the top.
    EXPECT_THAT(geometry, ::testing::StartsWith("420,40 440x")) << geometry;
    // The pointer over the notice is over the root window, not the notice.
    preview_.tool("xdotool", {"mousemove", "640", "60"});
    const ChildResult under = preview_.tool("xdotool", {"getmouse", "--shell"});
    EXPECT_THAT(under.out, ::testing::Not(HasSubstr("WINDOW=" + window_ + "\n"))) << under.out;
    ASSERT_EQ(preview_.finish(), std::optional<int>(4)) << preview_.err();
    EXPECT_THAT(preview_.out(), HasSubstr("\"outcome\": \"timeout\""));
    EXPECT_EQ(mapped(), 0);
}

TEST_F(PreviewWindow, AFullScreenDialogCoversTheScreenAndAnswersReturn) {
    ASSERT_NO_FATAL_FAILURE(open("final", "Your computer must be updated now"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(preview_.geometry(window_), "0,0 1280x800");
    ASSERT_EQ(answer("Return"), std::optional<int>(0)) << preview_.err();
    EXPECT_THAT(preview_.out(), HasSubstr("\"button\": \"update\""));
    EXPECT_EQ(mapped(), 0);
}

TEST_F(PreviewWindow, ABannerIsPreviewedAsAWindow) {
    ASSERT_NO_FATAL_FAILURE(open("banner", "Restart recommended"));
    askToClose();
    std::this_thread::sleep_for(300ms);
    // Without buttons and without a close button it can only be ended from
    // outside; the window stays.
    EXPECT_EQ(mapped(), 1);
    EXPECT_THAT(preview_.err(), HasSubstr("Banner previewed as a window.\n"));
}

// Every kind of control edited from the keyboard in a real window: a press
// that validation refuses keeps the dialog open, and the values typed,
// chosen and switched are what the result reports.
TEST_F(PreviewWindow, FieldsEditedFromTheKeyboardAreWhatTheResultReports) {
    ASSERT_NO_FATAL_FAILURE(open("form", "Register your device"));
    preview_.key(window_, "Return");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(mapped(), 1) << "a required field is empty";
    auto type = [&](const std::string& text) { preview_.tool("xdotool", {"type", "--delay", "15", text}); };
    auto press = [&](const std::string& key) { preview_.tool("xdotool", {"key", "--clearmodifiers", key}); };
    // The first field has the keyboard from the start.
    type("ab1234");
    press("Tab");
    type("2468");
    press("Tab");
    type("3");
    press("Tab");
    press("Down");
    press("Tab");
    press("space");
    press("Tab");
    press("space");
    press("Return");
    std::this_thread::sleep_for(500ms);
    // "ab1234" does not match the pattern: still open, and the keyboard is
    // back on that field, which says why. Fixed there, and sent.
    EXPECT_EQ(mapped(), 1);
    press("ctrl+a");
    type("AB1234");
    press("Return");
    ASSERT_EQ(preview_.finish(), std::optional<int>(0)) << preview_.err();
    const std::string& out = preview_.out();
    EXPECT_THAT(out, HasSubstr("\"code\": \"AB1234\"")) << out;
    EXPECT_THAT(out, HasSubstr("\"pin\": \"2468\"")) << out;
    EXPECT_THAT(out, HasSubstr("\"count\": \"3\"")) << out;
    EXPECT_THAT(out, HasSubstr("\"site\": \"lis\"")) << out;
    EXPECT_THAT(out, HasSubstr("\"agree\": \"true\"")) << out;
    EXPECT_THAT(out, HasSubstr("\"backup\": \"false\"")) << out;
}

// Where a picture of the screen is kept for people to look at.
std::string renderPath(const std::string& name) {
    const std::filesystem::path folder = TALLOWICK_BINARY_DIR "/ui-renders";
    std::filesystem::create_directories(folder);
    return (folder / (name + ".png")).string();
}

// Whether the window is viewable (mapped, and so on the current workspace).
bool viewable(const test::VirtualDisplay& display, const std::string& window) {
    return display.run("xwininfo", {"-id", window}).out.find("IsViewable") != std::string::npos;
}

// A window and a full-screen dialog stay on screen when the user switches
// to another workspace: they are on all of them.
TEST_F(PreviewWindow, DialogsStayOnScreenOnEveryWorkspace) {
    struct Case {
        const char* dialog;
        const char* title;
        const char* key;
        int status;
    } cases[] = {
        {"actions", "Install the VPN profile", "Escape", 2},
        {"final", "Your computer must be updated now", "Return", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dialog);
        WindowPreview preview(display_);
        preview.start({"--dialog", c.dialog}, {"TALLOWICK_VERBOSE=1"});
        const std::string window = preview.waitForWindow(c.title);
        ASSERT_FALSE(window.empty()) << preview.err();
        // The window manager keeps it on every workspace.
        EXPECT_TRUE(waitUntil([&] {
            return preview.tool("xprop", {"-id", window, "_NET_WM_DESKTOP"}).out.find("= 4294967295") !=
                   std::string::npos;
        })) << preview.tool("xprop", {"-id", window}).out;
        ASSERT_EQ(display_.run("wmctrl", {"-s", "1"}).status, 0);
        ASSERT_TRUE(waitUntil([&] { return display_.run("wmctrl", {"-d"}).out.find("1  * DG") != std::string::npos; }))
            << display_.run("wmctrl", {"-d"}).out;
        EXPECT_TRUE(viewable(display_, window));
        display_.run("import", {"-window", "root", renderPath("preview-workspace-2-" + std::string(c.dialog))});
        EXPECT_EQ(preview.answer(window, c.key), std::optional<int>(c.status)) << preview.err();
        // The presenter's own account of a normal window says so too.
        if (std::string(c.dialog) == "actions") {
            EXPECT_THAT(preview.err(), HasSubstr(" visible=true onActiveSpace=true\n")) << preview.err();
        }
        display_.run("wmctrl", {"-s", "0"});
    }
}

// On a 1280x768 screen the full-screen card stays inside the screen with
// room above and below it, and Return still answers.
TEST(PreviewFullscreen, TheCardFitsAScreenShorterThanIt) {
    test::VirtualDisplay display({.width = 1280, .height = 768, .windowManager = true});
    ASSERT_TRUE(display.ok());
    std::string message;
    for (int i = 1; i <= 14; ++i)
        message += "Paragraph " + std::to_string(i) +
                   ". The update closes every program and restarts the computer; save your work first.\\n\\n";
    WindowPreview preview(display, R"({"Dialogs": [{"ID": "tall", "Style": "fullscreen",
        "Title": "Your computer must be updated now", "Icon": "sf:exclamationmark.triangle.fill",
        "Message": ")" + message + R"(The end.",
        "Buttons": [{"ID": "update", "Label": "Update now", "Role": "primary"}]}]})");
    preview.start({"--dialog", "tall"});
    const std::string window = preview.waitForWindow("Your computer must be updated now");
    ASSERT_FALSE(window.empty()) << preview.err();
    EXPECT_EQ(preview.geometry(window), "0,0 1280x768");
    // What the accent colour fills on screen: the icon at the top of the
    // card and the button at its bottom. Looked at until the card is drawn.
    const std::string picture = renderPath("preview-fullscreen-1280x768");
    int top = -1, bottom = -1;
    const bool drawn = waitUntil(
        [&] {
            if (display.run("import", {"-window", "root", picture}).status != 0)
                return false;
            // The bounding box of the accent's pixels, as "WxH+X+Y".
            const test::ChildResult box =
                display.run("convert", {picture, "-fuzz", "8%", "-fill", "black", "+opaque", "#0A7AFF", "-fill",
                                        "white", "-opaque", "#0A7AFF", "-trim", "-format", "%wx%h%O", "info:"});
            int w = 0, h = 0, x = 0, y = 0;
            if (std::sscanf(box.out.c_str(), "%dx%d%d%d", &w, &h, &x, &y) != 4 || w <= 1 || h <= 1)
                return false;
            top = y;
            bottom = y + h - 1;
            return true;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(drawn) << "no card drawn; " << preview.err();
    // The icon 36 below the card's top edge, the button 16 above its bottom
    // edge, and the card 24 inside the screen.
    EXPECT_GE(top, 24 + 36 - 1) << "accent from row " << top << " to " << bottom;
    EXPECT_LE(bottom, 767 - 24 - 16 + 1) << "accent from row " << top << " to " << bottom;
    EXPECT_EQ(preview.answer(window, "Return"), std::optional<int>(0)) << preview.err();
}

} // namespace
} // namespace tallowick
