// Dialogs as a blind person meets them through each program that shows
// them: `tallowick preview`, and the real agent showing what a script asked
// for with `tallowick show` through the real daemon. Orca listens on the
// accessibility test desktop; what it says as the dialog appears and after
// each key is checked, then the result printed. Every step waits for words
// or for what a program did, never for a time.

#include "DialogHosts.hpp"

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/Accessibility/PrintedResult.hpp"
#include "Support/Accessibility/ScreenReader.hpp"
#include "Support/Polling.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tallowick {
namespace {

using test::AccessibleElement;
using test::AtSpiDesktop;
using test::DialogHost;
using test::HostedDialog;
using test::ScreenReader;
using test::spokenFixture;

constexpr DialogHost everyHost[] = {DialogHost::preview, DialogHost::agent};
const std::string welcomeDialog = TALLOWICK_SOURCE_DIR "/examples/welcome.json";

// One key and what Orca says after it, in order (nothing checked for an
// empty list, as for the key that ends the dialog).
struct ConversationStep {
    std::string keys;
    std::vector<std::string> spoken;
};

ScreenReader& orca() {
    return ScreenReader::shared();
}

// Presses each step's keys once what the step before it said was heard.
void converse(const std::vector<ConversationStep>& steps) {
    for (const ConversationStep& step : steps) {
        ASSERT_TRUE(orca().press(step.keys)) << step.keys;
        ASSERT_TRUE(orca().waitFor(step.spoken)) << "after " << step.keys << "\n" << orca().transcript();
    }
}

// The result the host printed holds `expected` and came with `status`.
void expectResult(HostedDialog& shown, const nlohmann::json& expected, int status) {
    const test::PrintedResult result = test::printedResult(shown.program());
    ASSERT_TRUE(result.parsed()) << "no result printed\n" << result.printed << orca().transcript() << shown.logs();
    EXPECT_TRUE(test::holdsValues(result.json, expected));
    EXPECT_EQ(result.status, std::optional<int>(status));
}

// The whole conversation in the test's output, for whoever compares how
// dialogs read.
struct PrintsWhatWasSaid {
    ~PrintsWhatWasSaid() { std::cerr << "What Orca said:\n" << orca().spoken() << std::flush; }
};

class SpokenThroughEachHost : public ::testing::TestWithParam<DialogHost> {
protected:
    void SetUp() override {
        if (!HostedDialog::available(GetParam()))
            GTEST_SKIP() << "the agent needs the daemon's harness: root, unshare and the programs built";
        ASSERT_TRUE(orca().ok()) << orca().problem();
        ASSERT_TRUE(AtSpiDesktop::shared().setEnabled(true));
        orca().skipSpoken();
    }
};

std::string hostLabel(const ::testing::TestParamInfo<DialogHost>& info) {
    return test::hostName(info.param);
}

// Escape closes a deferral menu and leaves the keyboard on its button, so
// that the next Return opens the menu again instead of pressing the primary
// button (which, in a workflow, would run its actions).
using EscapeInAMenu = SpokenThroughEachHost;
TEST_P(EscapeInAMenu, GoesBackToItsButton) {
    HostedDialog shown(GetParam(), spokenFixture("deferral.json"));
    ASSERT_TRUE(shown.ok()) << shown.problem();
    PrintsWhatWasSaid told;
    ASSERT_TRUE(orca().waitFor({"Update ready dialog", "The update takes ten minutes.", "Install now push button"}))
        << orca().transcript() << shown.logs();
    converse({{"shift+Tab", {"Later", "push button"}},
              {"Return", {"1 hour"}},
              {"Escape", {"Later", "push button"}},
              {"Return", {"1 hour"}},
              {"Down", {"4 hours"}},
              {"Return", {}}});
    expectResult(shown, {{"outcome", "deferred"}, {"button", "later"}, {"deferMinutes", 240}}, 6);
}
INSTANTIATE_TEST_SUITE_P(Hosts, EscapeInAMenu, ::testing::ValuesIn(everyHost), hostLabel);

// Without a primary button no button has the keyboard at open, so Return
// answers nothing; once the person has moved to a button, Return acts on
// it, as on every button of the desktop.
using ReturnInADialogWithoutPrimary = SpokenThroughEachHost;
TEST_P(ReturnInADialogWithoutPrimary, ActsOnlyOnTheButtonThePersonMovedTo) {
    HostedDialog shown(GetParam(), spokenFixture("no-primary.json"));
    ASSERT_TRUE(shown.ok()) << shown.problem();
    PrintsWhatWasSaid told;
    ASSERT_TRUE(orca().waitFor({"Which printer? dialog", "Pick the one nearest to you."}))
        << orca().transcript() << shown.logs();
    // Return is heard, and the dialog is still there to Tab in.
    converse({{"Return", {"return"}}, {"Tab", {"First floor push button"}}, {"Return", {}}});
    expectResult(shown, {{"outcome", "button"}, {"button", "first"}}, 2);
}
INSTANTIATE_TEST_SUITE_P(Hosts, ReturnInADialogWithoutPrimary, ::testing::ValuesIn(everyHost), hostLabel);

// A form as it reads in American English: a refused Return says what is
// missing, a filled field reads what was typed (not its hint), the radio
// group its question, the dropdown's open list its name, a date its day in
// words.
using AFormInAmericanEnglish = SpokenThroughEachHost;
TEST_P(AFormInAmericanEnglish, SaysWhatItHoldsAndWhatItMisses) {
    HostedDialog shown(GetParam(), spokenFixture("form.json"), {"LC_ALL=en_US.UTF-8"});
    ASSERT_TRUE(shown.ok()) << shown.problem();
    PrintsWhatWasSaid told;
    ASSERT_TRUE(orca().waitFor({"Who are you? dialog", "Your name text", "Jane Doe"}))
        << orca().transcript() << shown.logs();
    converse({{"Return", {"Required"}}, {"A", {"A"}}, {"d", {"d"}}, {"a", {"a"}}, {"Tab", {"Site combo box", "None"}}});
    const std::size_t back = orca().mark();
    converse({{"shift+Tab", {"Your name text", "Ada"}}, {"Tab", {"Site combo box"}}});
    EXPECT_THAT(orca().heardSince(back), ::testing::Not(::testing::HasSubstr("Jane Doe")))
        << "a filled field is read as its hint";
    converse({{"space", {"Site", "List with 3 items"}},
              {"Escape", {"Site combo box"}},
              {"Tab", {"Which shift do you work?", "Early", "radio button"}},
              {"Tab", {"First day Sunday, March 15, 2026 push button"}},
              {"Tab", {"Cancel push button"}},
              {"Tab", {"Send push button"}},
              {"Return", {}}});
    expectResult(shown, {{"button", "send"}, {"fields", {{"name", "Ada"}, {"shift", "early"}, {"start", "2026-03-15"}}}},
                 0);
}
INSTANTIATE_TEST_SUITE_P(Hosts, AFormInAmericanEnglish, ::testing::ValuesIn(everyHost), hostLabel);

// A dialog shown before the screen reader starts is spoken once it does:
// the program joins the accessibility bus when the screen reader switches
// accessibility on (here on a desktop that published the bus at login,
// where Qt's own bridge never joins), says the dialog on screen, and leaves
// the bus's events again when accessibility is switched off.
using AScreenReaderStartedLater = SpokenThroughEachHost;
TEST_P(AScreenReaderStartedLater, HearsTheDialogOnScreen) {
    AtSpiDesktop& desktop = AtSpiDesktop::shared();
    orca().stop();
    ASSERT_TRUE(desktop.setEnabled(false));
    HostedDialog shown(GetParam(), welcomeDialog);
    ASSERT_TRUE(shown.ok()) << shown.problem();
    ASSERT_FALSE(desktop.display().waitForWindow("^Welcome to your new computer$").empty()) << shown.logs();
    EXPECT_FALSE(desktop.application(shown.windowsOwner())) << "on the bus while accessibility is off";

    // Orca switches accessibility on itself as it starts.
    PrintsWhatWasSaid told;
    ASSERT_TRUE(orca().start()) << orca().problem();
    ASSERT_TRUE(orca().waitFor({"Welcome to your new computer dialog", "IT has set this computer up for you.",
                                "Got it push button"}))
        << orca().transcript() << shown.logs();
    converse({{"Tab", {"I need help push button"}}, {"Return", {}}});
    expectResult(shown, {{"outcome", "button"}, {"button", "help"}}, 2);
}
INSTANTIATE_TEST_SUITE_P(Hosts, AScreenReaderStartedLater, ::testing::ValuesIn(everyHost), hostLabel);

// A dialog that appears while its person types in another window takes
// nothing of what they type: it does not take the keyboard until the
// keyboard has been quiet for its moment (four seconds here, so that no gap
// between keys of a busy machine ends it), every key reaches the window it
// was meant for, Spaces included, and none answers the dialog. Then the
// dialog takes the keyboard, is spoken, and answers a key meant for it.
using TypingInAnotherWindow = SpokenThroughEachHost;
TEST_P(TypingInAnotherWindow, AnswersNothingAndReachesThatWindow) {
    AtSpiDesktop& desktop = AtSpiDesktop::shared();
    auto editor = desktop.start("zenity", {"--entry", "--title", "Notes", "--text", "Notes"});
    const std::string editorWindow = desktop.display().waitForWindow("^Notes$");
    ASSERT_FALSE(editorWindow.empty());
    ASSERT_TRUE(desktop.display().focus(editorWindow));
    // What the editor holds, as a screen reader reads its entry.
    const auto typed = [&]() -> std::optional<std::string> {
        const std::optional<AccessibleElement> tree = desktop.application(editor->pid());
        const AccessibleElement* entry = tree ? tree->find([](const AccessibleElement& e) { return e.role == "text"; })
                                              : nullptr;
        return entry ? entry->text : std::nullopt;
    };
    ASSERT_TRUE(test::waitUntil([&] { return typed().has_value(); }, std::chrono::seconds(60)))
        << desktop.lastOutline();

    // Someone types on, as fast as a quick typist (and no faster, for the
    // screen reader to keep up with its echo): the same ten characters over
    // and over, counting each time they have been sent, until told to stop.
    test::TempDirectory folder("tallowick-typing");
    const std::string script = "n=0; while [ ! -e " + (folder / "stop").string() +
                               " ]; do xdotool type --delay 120 'type this '; n=$((n+1)); echo $n > " +
                               (folder / "count").string() + "; done";
    test::BackgroundProcess typist("sh", {"-c", script},
                                   test::BackgroundProcess::Options{{"DISPLAY=" + desktop.display().name()}});
    ASSERT_TRUE(test::waitUntil([&] { return typed().value_or("").size() >= 10; }, std::chrono::seconds(60)));

    // Longer than the product's second: no gap between the typist's keys on a busy machine ends it.
    HostedDialog shown(GetParam(), welcomeDialog, {"TALLOWICK_KEY_HOLD_MS=4000"});
    ASSERT_TRUE(shown.ok()) << shown.problem();
    ASSERT_FALSE(desktop.display().waitForWindow("^Welcome to your new computer$").empty()) << shown.logs();
    // Typing goes on for a while after the dialog appeared.
    const std::size_t atAppearance = typed().value_or("").size();
    ASSERT_TRUE(
        test::waitUntil([&] { return typed().value_or("").size() >= atAppearance + 30; }, std::chrono::seconds(60)));
    std::ofstream(folder / "stop").close();
    ASSERT_TRUE(typist.waitFor(std::chrono::seconds(60)));
    int rounds = 0;
    std::ifstream(folder / "count") >> rounds;
    std::string expected;
    for (int i = 0; i < rounds; ++i)
        expected += "type this ";
    EXPECT_TRUE(test::waitUntil([&] { return typed() == expected; }, std::chrono::seconds(60)))
        << "what reached the editor: " << typed().value_or("(nothing)");
    EXPECT_TRUE(shown.program().running()) << "a key answered the dialog";

    PrintsWhatWasSaid told;
    ASSERT_TRUE(orca().waitFor({"Welcome to your new computer dialog", "Got it push button"}))
        << orca().transcript() << shown.logs();
    converse({{"Return", {}}});
    expectResult(shown, {{"outcome", "button"}, {"button", "ok"}}, 0);
    editor->stop();
}
INSTANTIATE_TEST_SUITE_P(Hosts, TypingInAnotherWindow, ::testing::ValuesIn(everyHost), hostLabel);

} // namespace
} // namespace tallowick
