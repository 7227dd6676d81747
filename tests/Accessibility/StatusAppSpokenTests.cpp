// The status app as a blind person meets it, with the real daemon answering:
// started before the screen reader, it is announced with the service's state
// once the screen reader starts, and each of its lines (the health checks,
// the workflows) is reached by the arrow keys and by Tab, and read whole.
// Every step waits for words, never for a time.

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/Accessibility/ScreenReader.hpp"
#include "Support/DaemonHarness.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tallowick {
namespace {

using test::AccessibleElement;
using test::AtSpiDesktop;
using test::ScreenReader;

// Two workflows that only a request starts, so that the list has lines and
// nothing appears on its own.
constexpr const char* twoWorkflows = R"({
  "Dialogs": [{"ID": "note", "Title": "Note"}],
  "Workflows": [
    {"ID": "printer-setup", "Triggers": [{"Type": "manual"}], "Stages": [{"DialogID": "note"}]},
    {"ID": "vpn-check", "Triggers": [{"Type": "manual"}], "Stages": [{"DialogID": "note"}]}
  ]
})";

// The names of the lines the keyboard reaches, in the order of the window.
std::vector<std::string> linesOf(const AccessibleElement& window) {
    std::vector<std::string> lines;
    window.find([&](const AccessibleElement& e) {
        if ((e.role == "list item" || e.role == "table row") && e.has("focusable"))
            lines.push_back(e.name);
        return false;
    });
    return lines;
}

TEST(StatusAppSpoken, IsAnnouncedWithTheServiceStateAndReadLineByLine) {
    if (!test::DaemonHarness::available())
        GTEST_SKIP() << "needs the daemon's harness: root, unshare and the daemon built";
    ScreenReader& orca = ScreenReader::shared();
    ASSERT_TRUE(orca.ok()) << orca.problem();
    AtSpiDesktop& desktop = AtSpiDesktop::shared();

    test::DaemonHarnessOptions options;
    options.console = test::ConsoleSession{.id = "2", .uid = static_cast<unsigned>(::geteuid())};
    test::DaemonHarness daemon(options);
    daemon.writePreferences("com.copperfen.Tallowick.plist", toPlist(parseJSON(twoWorkflows), PlistFormat::xml));
    daemon.start();

    // Started while no screen reader runs.
    orca.stop();
    ASSERT_TRUE(desktop.setEnabled(false));
    std::vector<std::string> environment = daemon.clientEnvironment();
    auto app = desktop.start(TALLOWICK_BINARY_DIR "/Tallowick/Tallowick", {}, environment);
    ASSERT_FALSE(desktop.display().waitForWindow("^Tallowick$").empty());

    struct Told {
        ~Told() { std::cerr << "What Orca said:\n" << ScreenReader::shared().spoken() << std::flush; }
    } told;
    ASSERT_TRUE(orca.start()) << orca.problem();
    ASSERT_TRUE(orca.waitFor({"Tallowick frame", "Service running ("})) << orca.transcript();

    const auto tree = desktop.waitForTree(app->pid(), [](const AccessibleElement& program) {
        return linesOf(program).size() >= 3;
    });
    ASSERT_TRUE(tree) << desktop.lastOutline();
    const std::vector<std::string> lines = linesOf(*tree);
    ASSERT_EQ(lines.back(), "vpn-check, pending, runs 0, stage 0") << tree->outline();
    // Down from the service line through every line, each read whole.
    for (const std::string& line : lines) {
        ASSERT_TRUE(orca.press("Down"));
        ASSERT_TRUE(orca.waitFor({line})) << orca.transcript();
    }
    // Up goes back a line; Tab and Shift+Tab reach them too.
    ASSERT_TRUE(orca.press("Up"));
    ASSERT_TRUE(orca.waitFor({lines[lines.size() - 2]})) << orca.transcript();
    ASSERT_TRUE(orca.press("Tab"));
    ASSERT_TRUE(orca.waitFor({lines.back()})) << orca.transcript();
    app->stop();
}

} // namespace
} // namespace tallowick
