// Dialogs as a blind person hears and answers them: Orca, the desktop's
// screen reader, listens on the test desktop while `tallowick preview` (or
// the status app) shows a dialog; what it says when the dialog appears and
// after each key of a keyboard-only answer is checked, and then the result
// the preview printed. Every step waits for words, never for a time.

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/Accessibility/PrintedResult.hpp"
#include "Support/Accessibility/ScreenReader.hpp"
#include "Support/ChildProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tallowick {
namespace {

using test::AccessibleElement;
using test::AtSpiDesktop;
using test::ScreenReader;

const std::string spokenFixtures = TALLOWICK_FIXTURES "/accessibility/";
const std::string welcomeExample = TALLOWICK_SOURCE_DIR "/examples/welcome.json";

// One key and what Orca must say after it (in order; nothing checked for an
// empty list, as for the key that ends the dialog).
struct SpokenStep {
    std::string keys;
    std::vector<std::string> spoken;
};

struct SpokenCase {
    std::string label;
    // `tallowick` arguments; empty for the status app.
    std::vector<std::string> arguments;
    // What Orca says as the window appears, before any key.
    std::vector<std::string> atOpen;
    std::vector<SpokenStep> steps;
    // The result's fields that must be as given; none for a window that
    // takes no answer (stopped after the last step).
    std::optional<nlohmann::json> expected;
    int exitStatus = 0;
};

void PrintTo(const SpokenCase& c, std::ostream* out) {
    *out << c.label;
}

std::unique_ptr<test::BackgroundProcess> startShown(const SpokenCase& c) {
    if (c.arguments.empty())
        return AtSpiDesktop::shared().start(TALLOWICK_BINARY_DIR "/Tallowick/Tallowick", {});
    return AtSpiDesktop::shared().start(test::cliPath(), c.arguments);
}

class SpokenDialog : public ::testing::TestWithParam<SpokenCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(orca().ok()) << orca().problem();
        orca().skipSpoken();
    }
    static ScreenReader& orca() { return ScreenReader::shared(); }
};

TEST_P(SpokenDialog, IsSpokenAsItAppearsAndAtEachKeyOfItsAnswer) {
    const SpokenCase& c = GetParam();
    auto program = startShown(c);
    // The whole conversation in the test's output, for whoever compares
    // how dialogs read.
    struct Told {
        ~Told() { std::cerr << "What Orca said:\n" << ScreenReader::shared().spoken() << std::flush; }
    } told;
    ASSERT_TRUE(orca().waitFor(c.atOpen)) << "as the window appeared\n" << orca().transcript();
    for (const SpokenStep& step : c.steps) {
        ASSERT_TRUE(orca().press(step.keys)) << step.keys;
        EXPECT_TRUE(orca().waitFor(step.spoken)) << "after " << step.keys << "\n" << orca().transcript();
    }
    if (!c.expected) {
        program->stop();
        return;
    }
    const test::PrintedResult result = test::printedResult(*program);
    ASSERT_TRUE(result.parsed()) << "no result printed\n" << result.printed << orca().transcript();
    EXPECT_TRUE(test::holdsValues(result.json, *c.expected));
    EXPECT_EQ(result.status, std::optional<int>(c.exitStatus));
}

const SpokenCase spokenCases[] = {
    // Title, role, the whole message as the dialog's text, then the button
    // that has the keyboard; Return acts on the button Tab moved to.
    {.label = "WelcomeExample",
     .arguments = {"preview", welcomeExample},
     .atOpen = {"Welcome to your new computer dialog", "IT has set this computer up for you.",
                "Messages like this one tell you when something needs your attention.",
                "Press Got it to continue.", "Got it push button"},
     .steps = {{"Tab", {"I need help push button"}},
               {"shift+Tab", {"Got it push button"}},
               {"Tab", {"I need help push button"}},
               {"Return", {}}},
     .expected = nlohmann::json{{"outcome", "button"}, {"button", "help"}},
     .exitStatus = 2},

    // The countdown is read with the message; Space opens the deferral
    // menu on its first choice (Return does not, on a menu the person did
    // not move to), arrows move through it, Return chooses.
    {.label = "CountdownAndDeferralMenu",
     .arguments = {"preview", spokenFixtures + "dialogs.json", "--dialog", "countdown"},
     .atOpen = {"Restart soon dialog", "Your computer restarts when the time is up.", "Time remaining",
                "Later", "push button", "Choose how long to postpone"},
     .steps = {{"space", {"1 hour"}}, {"Down", {"4 hours"}}, {"Return", {}}},
     .expected = nlohmann::json{{"outcome", "deferred"}, {"button", "later"}, {"deferMinutes", 240}},
     .exitStatus = 6},

    // The card's own window has the keyboard, not a backdrop; the support
    // link is a stop of Tab, read with where it leads.
    {.label = "FullScreen",
     .arguments = {"preview", spokenFixtures + "dialogs.json", "--dialog", "fullscreen"},
     .atOpen = {"Update required dialog", "The update takes ten minutes.", "Restart now push button"},
     .steps = {{"Tab", {"Questions? Call the service desk. link", "https://help.example.com/it"}},
               {"Tab", {"Not now push button"}},
               {"Return", {}}},
     .expected = nlohmann::json{{"outcome", "button"}, {"button", "cancel"}},
     .exitStatus = 2},

    // A banner previewed as a window: its field has the keyboard.
    {.label = "BannerShownAsAWindow",
     .arguments = {"preview", spokenFixtures + "dialogs.json", "--dialog", "banner"},
     .atOpen = {"Rate the new printer dialog", "One line is enough.", "Comment text"},
     .steps = {{"Tab", {"Questions? Call the service desk. link"}},
               {"Tab", {"Skip push button"}},
               {"Tab", {"Send push button"}},
               {"Return", {}}},
     .expected = nlohmann::json{{"outcome", "button"}, {"button", "send"}},
     .exitStatus = 0},

    // Neither a cancel nor a destructive button has the keyboard at open;
    // Space on the destructive button, reached by Tab, is a deliberate act.
    {.label = "DestructiveButtonPressedDeliberately",
     .arguments = {"preview", spokenFixtures + "spoken-dialogs.json", "--dialog", "remove"},
     .atOpen = {"Remove the old printer? dialog", "The printer on the second floor is gone for good."},
     .steps = {{"Tab", {"Keep it push button"}}, {"Tab", {"Remove push button"}}, {"space", {}}},
     .expected = nlohmann::json{{"outcome", "button"}, {"button", "remove"}},
     .exitStatus = 3},

    // A notice takes no keyboard: it says it has appeared, and its text.
    {.label = "LoginWindowNotice",
     .arguments = {"preview", spokenFixtures + "dialogs.json", "--dialog", "notice"},
     .atOpen = {"notification", "Maintenance tonight", "Computers restart at 22:00."},
     .steps = {},
     .expected = std::nullopt},

    // The status app's window is announced as it opens, with the state
    // of the service (no daemon answers here), and Tab moves through its
    // controls.
    {.label = "StatusWindow",
     .arguments = {},
     .atOpen = {"Tallowick frame", "Tallowick daemon unreachable"},
     .steps = {{"Tab", {"About push button"}}, {"Tab", {"Refresh push button"}}},
     .expected = std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Dialogs, SpokenDialog, ::testing::ValuesIn(spokenCases),
                         [](const ::testing::TestParamInfo<SpokenCase>& info) { return info.param.label; });

} // namespace
} // namespace tallowick
