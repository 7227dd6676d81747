// The form with every field kind as Orca speaks it, answered by keyboard
// alone: `tallowick preview` on the accessibility test desktop with the
// screen reader's speech written down, and what it says checked at each
// key, then the JSON printed.

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/Accessibility/PrintedResult.hpp"
#include "Support/Accessibility/ScreenReader.hpp"
#include "Support/ChildProcess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {
namespace {

using test::AccessibleElement;
using test::AtSpiDesktop;
using test::ScreenReader;

const std::string spokenFormFile = TALLOWICK_FIXTURES "/accessibility/dialogs.json";

TEST(FormScreenReader, EveryFieldKindIsSpokenAsItIsAnsweredByKeyboard) {
    ScreenReader& orca = ScreenReader::shared();
    ASSERT_TRUE(orca.ok()) << orca.problem();
    AtSpiDesktop& desktop = AtSpiDesktop::shared();
    auto preview = desktop.start(test::cliPath(), {"preview", spokenFormFile, "--dialog", "form"});
    ASSERT_TRUE(desktop.waitForTree(preview->pid(), [](const AccessibleElement& app) {
        const AccessibleElement* name = app.find("text", "Name");
        return name && name->has("focused");
    })) << desktop.lastOutline();
    // Each key, and what is said after it, in order.
    const auto step = [&](const std::vector<std::string>& keys, const std::vector<std::string>& said) {
        for (const std::string& key : keys)
            ASSERT_TRUE(orca.press(key)) << key;
        ASSERT_TRUE(orca.waitFor(said)) << orca.transcript() << "\nall:\n" << orca.spoken();
    };

    step({}, {"Name text", "As on your badge"});
    // Each character typed is echoed. A key's echo gives way to the next
    // key's where the speech server has not said it yet (a loaded machine),
    // so each is heard before the next is typed.
    for (const char* key : {"A", "d", "a"})
        step({key}, {key});
    step({"Tab"}, {"PIN password text"});
    ASSERT_TRUE(orca.press("1") && orca.press("2"));
    step({"shift+Tab"}, {"Name text", "Ada"});
    step({"Tab", "Tab"}, {"Monitors text"});
    // Tab leaves the text area.
    step({"Tab"}, {"Notes text"});
    // The dropdown: its value, each entry as the arrow keys reach it, and
    // the choice when the list closes.
    step({"Tab"}, {"Site combo box", "None"});
    step({"space"}, {"None"});
    step({"Down"}, {"Berlin"});
    step({"Down"}, {"Lisbon"});
    step({"Return"}, {"Site combo box", "Lisbon"});
    // The radio group: one Tab stop, the arrow keys move and choose.
    step({"Tab"}, {"Shift", "Early", "selected radio button"});
    step({"Down"}, {"Late", "selected radio button"});
    step({"Tab"}, {"I agree check box not checked required"});
    step({"space"}, {"checked"});
    step({"Tab"}, {"Back up check box not checked"});
    // The date: read with its day; the calendar's days as the arrow keys
    // reach them; Enter picks, Escape goes back to the date.
    step({"Tab"}, {"First day Sunday, 15 March 2026 push button"});
    step({"space"}, {"Calendar dialog", "Sunday, 15 March 2026 push button"});
    step({"Right"}, {"Monday, 16 March 2026 push button"});
    step({"Down"}, {"Monday, 23 March 2026 push button"});
    step({"Return"}, {"First day Monday, 23 March 2026 push button"});
    step({"Tab"}, {"Last day"});
    step({"space"}, {"Calendar dialog"});
    step({"Escape"}, {"Last day"});
    step({"Tab", "Tab", "Tab"}, {"Send push button"});
    ASSERT_TRUE(orca.press("space"));

    const test::PrintedResult result = test::printedResult(*preview);
    ASSERT_TRUE(result.status) << "the preview did not end";
    ASSERT_TRUE(result.parsed()) << result.printed;
    EXPECT_TRUE(test::holdsValues(result.json, {{"button", "send"}}));
    EXPECT_TRUE(test::holdsValues(result.json.value("fields", nlohmann::json::object()),
                                  {{"name", "Ada"}, {"pin", "12"}, {"site", "lis"}, {"shift", "late"},
                                   {"agree", "true"}, {"start", "2026-03-23"}}));
    if (::testing::Test::HasFailure())
        std::cerr << "Spoken:\n" << orca.spoken();
}

} // namespace
} // namespace tallowick
