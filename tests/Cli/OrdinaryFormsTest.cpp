// Ordinary dialogs that people in IT write, shown by the console user
// through the real tool against the real daemon (Support/DaemonHarness.hpp):
// dense dropdowns, an inventory form, a long message, many fields. A user's
// dialog that `tallowick validate` accepts is queued, whatever the daemon's
// bounds for what users may make it hold: what it really takes is far
// within them.

#include "Support/DaemonHarness.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace tallowick::test {
namespace {

constexpr unsigned consoleUser = 1001;

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

std::string twoDigits(int n)
{
    return (n < 10 ? "0" : "") + std::to_string(n);
}

// One dropdown of `count` options given as bare texts: the densest JSON a
// form has (a 20-option one is about 500 bytes).
std::string dropdown(int count)
{
    std::string options;
    for (int i = 1; i <= count; ++i)
        options += (i > 1 ? "," : "") + quoted("Office " + (count > 99 && i < 100 ? "0" + twoDigits(i) : twoDigits(i)));
    return R"({"ID":"office","Title":"Where do you work?","Fields":[{"ID":"office","Type":"dropdown",)"
           R"("Label":"Office","Required":true,"Options":[)" +
           options + R"(]}],"Buttons":[{"ID":"ok","Label":"Send","Role":"primary"}]})";
}

// An inventory form (about 2.4 KB).
std::string inventoryForm()
{
    return R"({
  "ID": "inventory",
  "Title": "Inventory check",
  "Subtitle": "Please confirm the details of this computer",
  "Message": "IT keeps a record of every device. Check what we have on file and correct anything that is wrong.",
  "Icon": "sf:laptopcomputer",
  "Fields": [
    {"ID": "asset", "Label": "Asset tag", "Required": true, "Regex": "^[A-Z]{2}[0-9]{4}$",
     "RegexError": "Two letters and four digits", "Help": "On the sticker under the device.", "Placeholder": "AB1234"},
    {"ID": "serial", "Label": "Serial number", "Required": true, "Placeholder": "As printed on the back"},
    {"ID": "model", "Type": "dropdown", "Label": "Model", "Required": true,
     "Options": ["Laptop 13", "Laptop 14", "Laptop 15", "Laptop 16", "Desktop small", "Desktop tower",
                 "Workstation", "Other"]},
    {"ID": "purchased", "Type": "date", "Label": "Purchase date"},
    {"ID": "cost", "Type": "number", "Label": "Cost", "Help": "In euros, without VAT."},
    {"ID": "department", "Type": "dropdown", "Label": "Department",
     "Options": [{"Value": "eng", "Label": "Engineering"}, {"Value": "fin", "Label": "Finance"},
                 {"Value": "hr", "Label": "People"}, {"Value": "it", "Label": "IT"},
                 {"Value": "legal", "Label": "Legal"}, {"Value": "mkt", "Label": "Marketing"},
                 {"Value": "ops", "Label": "Operations"}, {"Value": "sales", "Label": "Sales"},
                 {"Value": "support", "Label": "Support"}, {"Value": "other", "Label": "Other"}]},
    {"ID": "owner", "Label": "Main user", "Placeholder": "First and last name", "Report": true},
    {"ID": "location", "Label": "Room or desk", "Placeholder": "e.g. B2.14"},
    {"ID": "monitors", "Type": "number", "Label": "Monitors attached"},
    {"ID": "dock", "Type": "checkbox", "Label": "A docking station is attached"},
    {"ID": "shared", "Type": "toggle", "Label": "Several people use this computer"},
    {"ID": "notes", "Type": "textarea", "Label": "Anything else we should know?",
     "Placeholder": "Damage, missing parts, accessories on loan..."}
  ],
  "Buttons": [
    {"ID": "send", "Label": "Send", "Role": "primary"},
    {"ID": "later", "Label": "Remind me later", "Role": "secondary", "Actions": [{"Type": "Defer", "Options": [60, 240, 1440]}]},
    {"ID": "cancel", "Label": "Cancel", "Role": "cancel"}
  ],
  "AllowClose": true
})";
}

// A notice with a long Markdown message (about 24 KB).
std::string longMessage()
{
    std::string message = "# Planned maintenance\\n\\n";
    for (int i = 1; i <= 60; ++i)
        message += "## Step " + std::to_string(i) +
                   "\\n\\nBefore the window opens, save your work and close **every** program. The update "
                   "restarts the computer *twice*; see the [notes](https://help.example.com/notes).\\n\\n"
                   "- Keep the computer on power\\n- Stay on the network\\n\\n";
    return R"({"ID":"maintenance","Title":"Planned maintenance","Message":")" + message +
           R"(","Buttons":[{"ID":"ok","Label":"Got it","Role":"primary"}]})";
}

// A form of 50 text fields, each with a label, a placeholder and help.
std::string manyTextFields()
{
    std::string fields;
    for (int i = 1; i <= 50; ++i)
        fields += std::string(i > 1 ? "," : "") + R"({"ID":"f)" + std::to_string(i) + R"(","Label":"Answer )" +
                  std::to_string(i) + R"(","Placeholder":"Type here","Help":"Leave it empty when it does not apply."})";
    return R"({"ID":"survey","Title":"Your equipment","Fields":[)" + fields +
           R"(],"Buttons":[{"ID":"send","Label":"Send","Role":"primary"}]})";
}

// The daemon today refuses the first of these from a user: "Bad request:
// Invalid JSON: its values take more than 8192 bytes".
TEST(OrdinaryForms, EachDialogThatValidatesIsQueuedForTheConsoleUser)
{
    if (!DaemonHarness::available())
        GTEST_SKIP() << "needs root, unshare and the daemon built";
    DaemonHarness daemon;
    daemon.start();
    const struct {
        std::string name;
        std::string json;
    } forms[] = {
        {"a dropdown of 20 options", dropdown(20)},
        {"a dropdown of 40 options", dropdown(40)},
        {"a list of 1,000 options", dropdown(1000)},
        {"an inventory form", inventoryForm()},
        {"a long message", longMessage()},
        {"50 text fields", manyTextFields()},
    };
    const std::filesystem::path folder = daemon.root() / "forms";
    std::filesystem::create_directories(folder);
    const std::regex runID("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\n", std::regex::icase);
    int index = 0;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name + " (" + std::to_string(form.json.size()) + " bytes)");
        const std::filesystem::path file = folder / ("form-" + std::to_string(++index) + ".json");
        std::ofstream(file) << form.json;
        const ChildResult valid = daemon.cli({"validate", file.string()}, consoleUser);
        ASSERT_EQ(valid.status, 0) << valid.out << valid.err;
        const ChildResult shown = daemon.cli({"show", "--config", file.string(), "--no-wait"}, consoleUser);
        EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
        EXPECT_TRUE(std::regex_match(shown.out, runID)) << shown.out << shown.err;
    }
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
} // namespace tallowick::test
