// A form answered by keyboard alone, as a blind person answers it: every
// field kind reached by Tab, filled by typing, arrow keys, Space and Enter,
// with `tallowick preview` on the accessibility test desktop. At each step
// the events a screen reader speaks from (focus, states, text typed) are
// checked, and at the end the JSON printed.

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/Accessibility/AtSpiEvents.hpp"
#include "Support/Accessibility/PrintedResult.hpp"
#include "Support/ChildProcess.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {
namespace {

using test::AccessibleElement;
using test::AccessibleEvent;
using test::AtSpiDesktop;
using test::AtSpiEvents;
using test::focusOn;

const std::string formDialogsFile = TALLOWICK_FIXTURES "/accessibility/dialogs.json";

std::function<bool(const AccessibleEvent&)> typed(const std::string& kind, const std::string& role,
                                                  const std::string& name, const std::string& text) {
    return [=](const AccessibleEvent& e) {
        return e.type == "object:text-changed:" + kind && e.role == role && e.name == name && e.text == text;
    };
}

std::function<bool(const AccessibleEvent&)> checkedNow(const std::string& role, const std::string& name) {
    return [=](const AccessibleEvent& e) {
        return e.type == "object:state-changed:checked" && e.detail1 == 1 && e.role == role && e.name == name;
    };
}

class FormKeyboard : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop().ok()) << desktop().problem();
        ASSERT_TRUE(desktop().setEnabled(true));
    }
    static AtSpiDesktop& desktop() { return AtSpiDesktop::shared(); }

    // Presses keys one after the other (xdotool's names).
    static void press(const std::vector<std::string>& keys) {
        for (const std::string& key : keys)
            ASSERT_TRUE(desktop().display().pressKey(key)) << key;
    }
    // Types a text of letters, digits and spaces.
    static void type(const std::string& text) {
        for (const char c : text)
            ASSERT_TRUE(desktop().display().pressKey(c == ' ' ? "space" : std::string(1, c))) << c;
    }
};

TEST_F(FormKeyboard, EveryFieldKindIsAnsweredByKeyboardAloneAndSpoken) {
    auto preview = desktop().start(test::cliPath(), {"preview", formDialogsFile, "--dialog", "form"});
    // The first field has the keyboard once the form is there.
    const auto opened = desktop().waitForTree(preview->pid(), [](const AccessibleElement& app) {
        const AccessibleElement* name = app.find("text", "Name");
        return name && name->has("focused") && app.find("push button", "Send");
    });
    ASSERT_TRUE(opened) << desktop().lastOutline();
    AtSpiEvents events(preview->pid(), {"object:state-changed:focused", "object:state-changed:checked",
                                        "object:text-changed"});
    const auto expect = [&](const std::function<bool(const AccessibleEvent&)>& match, const std::string& what) {
        ASSERT_TRUE(events.waitFor(match)) << what << "\n" << events.log();
    };

    // A text field reports each character typed or erased.
    type("Adaa");
    ASSERT_TRUE(desktop().waitForTree(preview->pid(), [](const AccessibleElement& app) {
        const AccessibleElement* name = app.find("text", "Name");
        return name && name->text == "Adaa";
    })) << desktop().lastOutline();
    expect(typed("insert", "text", "Name", "A"), "typing A");
    expect(typed("insert", "text", "Name", "d"), "typing d");
    expect(typed("insert", "text", "Name", "a"), "typing a");
    press({"BackSpace"});
    expect(typed("delete", "text", "Name", "a"), "erasing a");

    // A secure field reports its mask only.
    press({"Tab"});
    expect(focusOn("password text", "PIN"), "Tab to the PIN");
    type("12");
    for (int i = 0; i < 2; ++i) {
        const auto inserted = events.waitFor([](const AccessibleEvent& e) {
            return e.type == "object:text-changed:insert" && e.name == "PIN";
        });
        ASSERT_TRUE(inserted) << events.log();
        EXPECT_THAT(inserted->text, ::testing::Not(::testing::ContainsRegex("[0-9]")));
    }

    press({"Tab"});
    expect(focusOn("text", "Monitors"), "Tab to Monitors");
    type("2");
    expect(typed("insert", "text", "Monitors", "2"), "typing 2");

    // Tab leaves a text area, forward and back, with Ctrl too.
    press({"Tab"});
    expect(focusOn("text", "Notes"), "Tab to Notes");
    type("x");
    expect(typed("insert", "text", "Notes", "x"), "typing x");
    press({"Tab"});
    expect(focusOn("combo box", "Site"), "Tab out of Notes");
    press({"shift+Tab"});
    expect(focusOn("text", "Notes"), "Shift+Tab back into Notes");
    press({"ctrl+Tab"});
    expect(focusOn("combo box", "Site"), "Ctrl+Tab out of Notes");

    // The dropdown's entries are read as the arrow keys move through them,
    // and the box with its choice when the list closes.
    press({"space"});
    expect(focusOn("list item", "None"), "the list opens on the chosen entry");
    press({"Down"});
    expect(focusOn("list item", "Berlin"), "Down");
    press({"Down"});
    expect(focusOn("list item", "Lisbon"), "Down");
    press({"Return"});
    expect(focusOn("combo box", "Site"), "the box again, once chosen");
    const auto site = desktop().waitForTree(preview->pid(), [](const AccessibleElement& app) {
        const AccessibleElement* box = app.find("combo box", "Site");
        return box && box->text == "Lisbon";
    });
    EXPECT_TRUE(site) << "the choice is the box's value:\n" << desktop().lastOutline();

    // A radio group is one Tab stop; the arrow keys move and choose.
    press({"Tab"});
    expect(focusOn("radio button", "Early"), "Tab into the group");
    press({"Down"});
    expect(focusOn("radio button", "Late"), "Down moves to Late");
    expect(checkedNow("radio button", "Late"), "and chooses it");
    press({"Tab"});
    expect(focusOn("check box", "I agree"), "Tab leaves the group");

    press({"space"});
    expect(checkedNow("check box", "I agree"), "Space ticks the box");
    press({"Tab", "space"});
    expect(focusOn("check box", "Back up"), "Tab to the switch");
    expect(checkedNow("check box", "Back up"), "Space turns it on");

    // The date picker: read with its day; its calendar moved by the arrow
    // keys, each day read as they reach it, and picked by Enter.
    press({"Tab"});
    expect(focusOn("push button", "First day Sunday, 15 March 2026"), "Tab to the date");
    press({"space"});
    expect(focusOn("push button", "Sunday, 15 March 2026"), "the calendar opens on the date");
    press({"Right"});
    expect(focusOn("push button", "Monday, 16 March 2026"), "Right: a day later");
    press({"Down"});
    expect(focusOn("push button", "Monday, 23 March 2026"), "Down: a week later");
    press({"Left", "Up"});
    expect(focusOn("push button", "Sunday, 15 March 2026"), "Left and Up: back");
    press({"Down", "Down", "Return"});
    expect(focusOn("push button", "First day Sunday, 29 March 2026"), "Enter picks the day, back on the date");

    // Escape closes the calendar back to its date, not the first field.
    const auto lastDay = [](const AccessibleEvent& e) {
        return e.type == "object:state-changed:focused" && e.detail1 == 1 && e.role == "push button" &&
               e.name.starts_with("Last day ");
    };
    press({"Tab"});
    expect(lastDay, "Tab to the other date");
    press({"space", "Right"});
    expect([](const AccessibleEvent& e) {
        return e.type == "object:state-changed:focused" && e.detail1 == 1 && e.role == "push button" &&
               !e.name.starts_with("Last day ");
    }, "a day of its calendar");
    press({"Escape"});
    expect(lastDay, "Escape goes back to the date");

    press({"Tab"});
    expect(focusOn("link", "Questions? Call the service desk."), "Tab to the support link");
    press({"Tab"});
    expect(focusOn("push button", "Cancel"), "Tab to Cancel");
    press({"Tab"});
    expect(focusOn("push button", "Send"), "Tab to Send");
    press({"space"});

    const test::PrintedResult result = test::printedResult(*preview);
    ASSERT_TRUE(result.status) << "the preview did not end";
    ASSERT_TRUE(result.parsed()) << result.printed;
    EXPECT_TRUE(test::holdsValues(result.json, {{"button", "send"}}));
    EXPECT_TRUE(test::holdsValues(result.json.value("fields", nlohmann::json::object()),
                                  {{"name", "Ada"}, {"pin", "12"}, {"count", "2"}, {"notes", "x"}, {"site", "lis"},
                                   {"shift", "late"}, {"agree", "true"}, {"backup", "true"}, {"start", "2026-03-29"}}));
}

} // namespace
} // namespace tallowick
