// Dialogs as a person with a screen reader meets them: `tallowick preview`
// on a display with an accessibility bus, its tree read through AT-SPI as
// Orca reads it, and every dialog answered through accessibility actions
// alone (no key, no pointer), the printed result checked.

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/Polling.hpp"
#include "Support/TempDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tallowick {
namespace {

using namespace std::chrono_literals;
using test::AccessibleElement;
using test::AtSpiDesktop;
using test::doAction;
using test::setText;

const std::string dialogsFile = TALLOWICK_FIXTURES "/accessibility/dialogs.json";

AtSpiDesktop& desktop() {
    return AtSpiDesktop::shared();
}

// The dialog's window: the first child of the program that has the role.
const AccessibleElement* windowOf(const AccessibleElement& program, const std::string& role) {
    for (const AccessibleElement& child : program.children) {
        if (child.role == role)
            return &child;
    }
    return nullptr;
}

// One `tallowick preview` of a dialog of the fixture file, and the steps a
// screen reader takes in it. Every step reads the tree afresh, waiting (with
// a generous limit) until what it needs is there. The desktop's URL handler
// (xdg-open) only writes down what it is handed.
class Preview {
public:
    explicit Preview(const std::string& dialog, std::vector<std::string> arguments = {}) {
        folder_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + (folder_ / "opened").string() + "\n",
                      0755);
        std::vector<std::string> all = {"preview", dialogsFile, "--dialog", dialog};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const char* path = std::getenv("PATH");
        process_ = desktop().start(test::cliPath(), all,
                                   {"PATH=" + (folder_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")});
    }
    ~Preview() {
        if (process_->running())
            process_->stop(9);
    }

    pid_t pid() const { return process_->pid(); }

    // The tree once `condition` holds of it; a failed assertion otherwise.
    AccessibleElement waitFor(const std::function<bool(const AccessibleElement&)>& condition) {
        std::optional<AccessibleElement> tree = desktop().waitForTree(pid(), condition);
        EXPECT_TRUE(tree) << "the tree never got there; last read:\n" << desktop().lastOutline();
        return tree ? *tree : AccessibleElement{};
    }

    // Waits for the element and performs its action.
    void act(const std::string& role, const std::string& name, const std::string& action = "Press") {
        const AccessibleElement tree = waitFor([&](const AccessibleElement& app) { return app.find(role, name); });
        const AccessibleElement* element = tree.find(role, name);
        ASSERT_TRUE(element) << role << " '" << name << "'";
        EXPECT_TRUE(doAction(*element, action)) << action << " on " << role << " '" << name << "':\n"
                                                << tree.outline();
    }

    // The same for the action that ends the dialog: the program may be gone
    // before its answer to the call reaches the bus, so only the result it
    // printed tells that the action was done.
    void answer(const std::string& role, const std::string& name, const std::string& action = "Press") {
        const AccessibleElement tree = waitFor([&](const AccessibleElement& app) { return app.find(role, name); });
        const AccessibleElement* element = tree.find(role, name);
        ASSERT_TRUE(element) << role << " '" << name << "'";
        ASSERT_THAT(element->actions, ::testing::Contains(action)) << role << " '" << name << "'";
        doAction(*element, action);
    }

    // Waits for the element and writes its text, as a screen reader's
    // editing does; then waits until the element shows it (a secure field
    // shows no text, so it is not asked).
    void write(const std::string& role, const std::string& name, const std::string& text) {
        const AccessibleElement tree = waitFor([&](const AccessibleElement& app) { return app.find(role, name); });
        const AccessibleElement* element = tree.find(role, name);
        ASSERT_TRUE(element) << role << " '" << name << "'";
        EXPECT_TRUE(element->editable) << role << " '" << name << "' has no editable text";
        EXPECT_TRUE(setText(*element, text)) << role << " '" << name << "'";
    }

    // The outcome the preview printed once it ended by itself.
    nlohmann::json result() {
        const std::optional<int> status = process_->waitFor(60s);
        EXPECT_TRUE(status) << "the preview did not end";
        std::string out;
        while (auto line = process_->readLine(5s))
            out += *line + "\n";
        nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << out;
        return parsed;
    }

    // Waits until the desktop was asked to open `url`.
    bool opened(const std::string& url) const {
        return test::waitUntil(
            [&] {
                std::ifstream in(folder_ / "opened");
                for (std::string line; std::getline(in, line);) {
                    if (line == url)
                        return true;
                }
                return false;
            },
            60s);
    }

    test::BackgroundProcess& process() { return *process_; }

private:
    test::TempDirectory folder_{"tallowick-a11y-preview"};
    std::unique_ptr<test::BackgroundProcess> process_;
};

// What every dialog window must be: nothing in it hidden, every element
// named by what it is, every control usable through the bus.
void expectReadable(const AccessibleElement& window, bool scrolls) {
    window.find([&](const AccessibleElement& e) {
        EXPECT_NE(e.role, "unknown") << "an element of no role:\n" << window.outline();
        EXPECT_FALSE(e.role == "panel" && e.name.empty()) << "a group that says nothing:\n" << window.outline();
        if (!scrolls) {
            EXPECT_TRUE(e.has("showing")) << e.role << " '" << e.name << "' is hidden:\n" << window.outline();
        }
        if (e.role == "push button" || e.role == "check box" || e.role == "radio button" || e.role == "link" ||
            e.role == "menu item") {
            EXPECT_FALSE(e.name.empty()) << "an unnamed " << e.role << ":\n" << window.outline();
            EXPECT_THAT(e.actions, ::testing::Contains("Press")) << e.role << " '" << e.name << "'";
        }
        if (e.role == "text" || e.role == "password text" || e.role == "combo box") {
            EXPECT_FALSE(e.name.empty()) << "an unnamed " << e.role << ":\n" << window.outline();
        }
        return false;
    });
}

// The names of the window's elements of one role, in reading order.
std::vector<std::string> namesOf(const AccessibleElement& window, const std::string& role) {
    std::vector<std::string> names;
    for (const AccessibleElement* e : window.all(role))
        names.push_back(e->name);
    return names;
}

struct DialogCase {
    std::string label;
    std::string dialog;
    // The window's role: "dialog", or "notification" for a login-window notice.
    std::string windowRole = "dialog";
    bool scrolls = false;
    // What the screen reader must find in the window.
    std::function<void(const AccessibleElement& window)> check;
    // The answer, through accessibility actions only; none for a notice,
    // which takes no answer.
    std::function<void(Preview& preview)> answer;
    // The result's fields that must be as given ("fields" compared whole).
    nlohmann::json expected;
};

void PrintTo(const DialogCase& c, std::ostream* out) {
    *out << c.label;
}

class DialogAccessibility : public ::testing::TestWithParam<DialogCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop().ok()) << desktop().problem();
        ASSERT_TRUE(desktop().setEnabled(true));
    }
};

TEST_P(DialogAccessibility, IsReadAndAnsweredThroughTheAccessibilityBus) {
    const DialogCase& c = GetParam();
    Preview preview(c.dialog);
    // The window, once its view is in it (its first button, or a heading)
    // and, as its person meets it, it has taken the keyboard; a login-window
    // notice never takes the keyboard.
    const bool takesKeyboard = c.windowRole != "notification";
    const AccessibleElement tree = preview.waitFor([&](const AccessibleElement& app) {
        const AccessibleElement* window = windowOf(app, c.windowRole);
        return window &&
               (window->find([](const AccessibleElement& e) { return e.role == "push button"; }) ||
                window->find([](const AccessibleElement& e) { return e.role == "heading"; })) &&
               (!takesKeyboard || window->holdsKeyboard());
    });
    const AccessibleElement* window = windowOf(tree, c.windowRole);
    ASSERT_TRUE(window) << tree.outline();
    expectReadable(*window, c.scrolls);
    c.check(*window);
    if (::testing::Test::HasFailure())
        std::cerr << "The window as read:\n" << window->outline();
    if (!c.answer) {
        preview.process().stop();
        return;
    }
    ASSERT_NO_FATAL_FAILURE(c.answer(preview));
    const nlohmann::json result = preview.result();
    for (const auto& [key, value] : c.expected.items())
        EXPECT_EQ(result.value(key, nlohmann::json()), value) << key << " in " << result.dump(2);
}

const DialogCase cases[] = {
    {.label = "MessageWithMarkdownIconAndSupportLink",
     .dialog = "message",
     .check =
         [](const AccessibleElement& w) {
             EXPECT_EQ(w.name, "Welcome aboard");
             EXPECT_TRUE(w.find("image", "Information")) << "the icon, with its meaning";
             EXPECT_THAT(namesOf(w, "heading"), ::testing::ElementsAre("Welcome aboard", "Read this first"));
             EXPECT_TRUE(w.find("label", "From IT")) << "the subtitle";
             EXPECT_THAT(namesOf(w, "paragraph"),
                         ::testing::ElementsAre("Your new laptop is ready.", "Keep it charged.",
                                                "See the guide or the FAQ."));
             // Bullets are not read, numbers are, counted from 1.
             EXPECT_THAT(namesOf(w, "list item"),
                         ::testing::ElementsAre("Wi-Fi works", "Printing works", "1. Sign in", "2. Restart"));
             EXPECT_EQ(w.all("list").size(), 2u);
             EXPECT_EQ(w.all("separator").size(), 1u);
             // Links apart, pressable, with where they lead.
             const AccessibleElement* guide = w.find("link", "the guide");
             ASSERT_TRUE(guide);
             EXPECT_EQ(guide->description, "https://example.com/guide");
             EXPECT_TRUE(w.find("link", "the FAQ"));
             const AccessibleElement* support = w.find("link", "Questions? Call the service desk.");
             ASSERT_TRUE(support);
             EXPECT_EQ(support->description, "https://help.example.com/it");
             // The primary button is the default and has the keyboard.
             const AccessibleElement* ok = w.find("push button", "Got it");
             ASSERT_TRUE(ok);
             EXPECT_TRUE(ok->has("is-default"));
             EXPECT_TRUE(ok->has("focused"));
             EXPECT_FALSE(w.find("push button", "I need help")->has("is-default"));
             // Nothing the window does not show.
             EXPECT_FALSE(w.find("push button", "Close"));
             EXPECT_TRUE(w.all("scroll bar").empty());
             EXPECT_FALSE(w.find([](const AccessibleElement& e) { return e.name.starts_with("Time remaining"); }));
         },
     .answer =
         [](Preview& p) {
             // Links open as a click opens them.
             p.act("link", "the FAQ");
             EXPECT_TRUE(p.opened("https://example.com/faq"));
             p.act("link", "Questions? Call the service desk.");
             EXPECT_TRUE(p.opened("https://help.example.com/it"));
             p.answer("push button", "Got it");
         },
     .expected = {{"outcome", "button"}, {"button", "ok"}}},

    {.label = "FormWithEveryFieldKind",
     .dialog = "form",
     .scrolls = true,
     .check =
         [](const AccessibleElement& w) {
             const AccessibleElement* name = w.find("text", "Name");
             ASSERT_TRUE(name);
             EXPECT_TRUE(name->has("required"));
             EXPECT_TRUE(name->has("focused")) << "the first field has the keyboard";
             EXPECT_EQ(name->description, "As on your badge") << "the placeholder";
             EXPECT_TRUE(w.find("label", "Your full name")) << "the help text";
             EXPECT_TRUE(w.find("push button", "About Name")) << "the info button";
             EXPECT_EQ(w.find("push button", "About Name")->description, "Shows what to enter");
             ASSERT_TRUE(w.find("password text", "PIN"));
             EXPECT_TRUE(w.find("password text", "PIN")->has("required"));
             EXPECT_FALSE(w.find("text", "Monitors")->has("required"));
             EXPECT_TRUE(w.find("text", "Notes"));
             // The dropdown's entries, the empty one read as such.
             const AccessibleElement* site = w.find("combo box", "Site");
             ASSERT_TRUE(site);
             EXPECT_THAT(namesOf(*site, "menu item"), ::testing::ElementsAre("None", "Berlin", "Lisbon"));
             EXPECT_TRUE(site->find("menu item", "None")->has("selected"));
             // The radio group is read through its label, no panel of its own.
             const AccessibleElement* shift = w.find("label", "Shift");
             ASSERT_TRUE(shift) << "the radio group's label";
             EXPECT_TRUE(shift->has("required"));
             EXPECT_FALSE(w.find("panel", "Shift"));
             EXPECT_THAT(namesOf(w, "radio button"), ::testing::ElementsAre("Early", "Late"));
             EXPECT_TRUE(w.find("radio button", "Late")->has("required"));
             // The marker is the state, not part of the name.
             ASSERT_TRUE(w.find("check box", "I agree"));
             EXPECT_TRUE(w.find("check box", "I agree")->has("required"));
             EXPECT_TRUE(w.find("check box", "Back up"));
             // A date picker is read with its day, and shows it as text.
             ASSERT_TRUE(w.find("push button", "First day Sunday, 15 March 2026"));
             EXPECT_EQ(w.find("push button", "First day Sunday, 15 March 2026")->text, "2026-03-15");
             EXPECT_TRUE(w.find("push button", "Send")->has("is-default"));
             // No error before validation.
             EXPECT_FALSE(w.find([](const AccessibleElement& e) { return e.name.ends_with(": Required"); }));
         },
     .answer =
         [](Preview& p) {
             // Sent empty: the messages of the required fields are read.
             p.act("push button", "Send");
             const AccessibleElement shown = p.waitFor([](const AccessibleElement& app) {
                 return app.find("label", "Name: Required") && app.find("label", "I agree: Required");
             });
             EXPECT_FALSE(shown.find("label", "Your full name")) << "the message takes the help text's place";
             p.write("text", "Name", "Ada Lovelace");
             p.write("password text", "PIN", "1234");
             // Taken, and read back masked only.
             p.waitFor([](const AccessibleElement& app) {
                 const AccessibleElement* pin = app.find("password text", "PIN");
                 return pin && pin->text && !pin->text->empty();
             });
             EXPECT_THAT(p.waitFor([](const AccessibleElement& app) { return app.find("password text", "PIN"); })
                             .find("password text", "PIN")
                             ->text,
                         ::testing::Optional(::testing::Not(::testing::ContainsRegex("[0-9]"))));
             p.write("text", "Monitors", "2");
             p.write("text", "Notes", "Desk 4\nby the window");
             p.act("menu item", "Lisbon");
             p.act("radio button", "Late");
             p.act("check box", "I agree", "Toggle");
             p.act("check box", "Back up");
             // The info popover opens and closes through the bus too.
             p.act("push button", "About Name");
             p.waitFor([](const AccessibleElement& app) {
                 const AccessibleElement* popover = app.find("dialog", "Name");
                 return popover && popover->find("paragraph", "Write it as on the badge.");
             });
             p.act("push button", "About Name");
             // A day picked in the calendar, another written as text.
             p.act("push button", "First day Sunday, 15 March 2026");
             p.waitFor([](const AccessibleElement& app) { return app.find("dialog", "Calendar"); });
             p.act("push button", "Next month");
             p.act("push button", "Thursday, 9 April 2026");
             p.waitFor([](const AccessibleElement& app) {
                 const AccessibleElement* day = app.find("push button", "First day Thursday, 9 April 2026");
                 return day && day->text == "2026-04-09" && !app.find("dialog", "Calendar");
             });
             // Without a value it shows (and is read with) today.
             const auto isLastDay = [](const AccessibleElement& e) {
                 return e.role == "push button" && e.name.starts_with("Last day ");
             };
             p.write("push button", p.waitFor([&](const AccessibleElement& app) { return app.find(isLastDay); })
                                        .find(isLastDay)->name,
                     "2026-04-30");
             p.waitFor([](const AccessibleElement& app) {
                 const AccessibleElement* day = app.find("push button", "Last day Thursday, 30 April 2026");
                 return day && day->text == "2026-04-30" && !app.find("label", "Name: Required");
             });
             p.answer("push button", "Send");
         },
     .expected = {{"outcome", "button"},
                  {"button", "send"},
                  {"fields",
                   {{"name", "Ada Lovelace"},
                    {"pin", "1234"},
                    {"count", "2"},
                    {"notes", "Desk 4\nby the window"},
                    {"site", "lis"},
                    {"shift", "late"},
                    {"agree", "true"},
                    {"backup", "true"},
                    {"start", "2026-04-09"},
                    {"end", "2026-04-30"}}}}},

    {.label = "CountdownAndDeferralMenu",
     .dialog = "countdown",
     .check =
         [](const AccessibleElement& w) {
             const AccessibleElement* countdown = w.find([](const AccessibleElement& e) {
                 return e.role == "label" && std::regex_match(e.name, std::regex("Time remaining (01:00:00|59:[0-9]{2})"));
             });
             EXPECT_TRUE(countdown) << "the countdown, read with what it counts";
             const AccessibleElement* later = w.find("push button", "Later");
             ASSERT_TRUE(later);
             EXPECT_EQ(later->description, "Choose how long to postpone");
             EXPECT_FALSE(later->has("is-default")) << "Return on another control does not open the menu";
             EXPECT_TRUE(later->has("has-popup")) << "it says that it opens a menu";
             EXPECT_TRUE(later->has("expandable") && later->has("collapsed")) << "and that the menu is closed";
             EXPECT_TRUE(later->has("focused")) << "the primary button has the keyboard";
         },
     .answer =
         [](Preview& p) {
             p.act("push button", "Later");
             const AccessibleElement menu = p.waitFor([](const AccessibleElement& app) {
                 const AccessibleElement* m = app.find("popup menu", "Later");
                 return m && m->find("menu item", "4 hours");
             });
             EXPECT_THAT(namesOf(*menu.find("popup menu", "Later"), "menu item"),
                         ::testing::ElementsAre("1 hour", "4 hours"));
             p.answer("menu item", "4 hours");
         },
     .expected = {{"outcome", "deferred"}, {"button", "later"}, {"deferMinutes", 240}}},

    {.label = "FullScreen",
     .dialog = "fullscreen",
     .check =
         [](const AccessibleElement& w) {
             EXPECT_EQ(w.name, "Update required");
             EXPECT_TRUE(w.find("image", "Warning"));
             EXPECT_TRUE(w.find("heading", "Update required"));
             EXPECT_TRUE(w.find("paragraph", "The update takes ten minutes."));
             EXPECT_TRUE(w.find("push button", "Restart now")->has("is-default"));
         },
     .answer = [](Preview& p) { p.answer("push button", "Not now"); },
     .expected = {{"outcome", "button"}, {"button", "cancel"}}},

    {.label = "BannerShownAsAWindow",
     .dialog = "banner",
     .check =
         [](const AccessibleElement& w) {
             EXPECT_TRUE(w.find("heading", "Rate the new printer"));
             const AccessibleElement* comment = w.find("text", "Comment");
             ASSERT_TRUE(comment);
             EXPECT_EQ(comment->description, "What works, what does not");
             EXPECT_FALSE(comment->has("required"));
         },
     .answer =
         [](Preview& p) {
             p.write("text", "Comment", "Fast & quiet");
             p.answer("push button", "Send");
         },
     .expected = {{"outcome", "button"}, {"button", "send"}, {"fields", {{"comment", "Fast & quiet"}}}}},

    {.label = "ClosableWindow",
     .dialog = "closable",
     .check = [](const AccessibleElement& w) { EXPECT_TRUE(w.find("push button", "Close")); },
     .answer = [](Preview& p) { p.answer("push button", "Close"); },
     .expected = {{"outcome", "dismissed"}}},

    {.label = "LoginWindowNotice",
     .dialog = "notice",
     .windowRole = "notification",
     .check =
         [](const AccessibleElement& w) {
             EXPECT_EQ(w.name, "Maintenance tonight");
             EXPECT_TRUE(w.find("image", "Build"));
             EXPECT_TRUE(w.find("heading", "Maintenance tonight"));
             EXPECT_TRUE(w.find("paragraph", "Computers restart at 22:00."));
             EXPECT_TRUE(w.all("push button").empty());
         },
     .answer = {},
     .expected = {}},
};

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogAccessibility, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<DialogCase>& info) { return info.param.label; });

// A screen reader started while a dialog is open finds it: the program
// takes accessibility on when the desktop does, not only at its start.
TEST(DialogAccessibilityLater, ADialogOpenBeforeAccessibilityIsOnIsInTheTreeOnceItIs) {
    ASSERT_TRUE(desktop().ok()) << desktop().problem();
    ASSERT_TRUE(desktop().setEnabled(false));
    Preview preview("message");
    ASSERT_FALSE(desktop().display().waitForWindow("^Welcome aboard$").empty());
    // Off, the program is not on the accessibility bus at all.
    EXPECT_FALSE(desktop().application(preview.pid()));

    ASSERT_TRUE(desktop().setEnabled(true));
    const AccessibleElement tree = preview.waitFor([](const AccessibleElement& app) {
        const AccessibleElement* window = windowOf(app, "dialog");
        return window && window->find("push button", "Got it");
    });
    const AccessibleElement* window = windowOf(tree, "dialog");
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->find("paragraph", "Your new laptop is ready."));
    EXPECT_TRUE(window->find("link", "the guide"));
    EXPECT_TRUE(window->find("push button", "Got it")->has("is-default"));
    preview.answer("push button", "I need help");
    const nlohmann::json result = preview.result();
    EXPECT_EQ(result.value("button", ""), "help");
}

} // namespace
} // namespace tallowick
