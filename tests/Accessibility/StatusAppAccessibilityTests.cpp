// The status app as a person with a screen reader meets it: its status
// window and its About window read through AT-SPI, the About window closed
// and opened again through accessibility actions alone.

#include "Support/Accessibility/AtSpiDesktop.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tallowick {
namespace {

using test::AccessibleElement;
using test::AtSpiDesktop;

// Searches only the direct children of `program`, its top-level windows, and returns the first
// whose role and name both match, or null when none does. The pointer points into that tree, so it
// is valid only while the tree lives.
const AccessibleElement* windowOf(const AccessibleElement& program, const std::string& role,
                                  const std::string& name) {
    for (const AccessibleElement& child : program.children) {
        if (child.role == role && child.name == name)
            return &child;
    }
    return nullptr;
}

TEST(StatusAppAccessibility, TheStatusAndAboutWindowsAreReadAndTheAboutWindowAnswersThePress) {
    AtSpiDesktop& desktop = AtSpiDesktop::shared();
    // When the desktop cannot be used, `problem()` explains why, and the test stops before
    // starting anything.
    ASSERT_TRUE(desktop.ok()) << desktop.problem();
    ASSERT_TRUE(desktop.setEnabled(true));
    // No daemon answers: the status window says so.
    auto app = desktop.start(TALLOWICK_BINARY_DIR "/Tallowick/Tallowick", {"--about"});

    // The wait ends only when both windows, the dialog's Close button and the unreachable-daemon
    // text are all present. That is why the dereferences of `windowOf` below, and `close`, are
    // never null once `tree` is set.
    auto tree = desktop.waitForTree(app->pid(), [](const AccessibleElement& program) {
        const AccessibleElement* status = windowOf(program, "frame", "Tallowick");
        const AccessibleElement* about = windowOf(program, "dialog", "About Tallowick");
        return status && about && about->find("push button", "Close") &&
               status->find([](const AccessibleElement& e) { return e.name.starts_with("Tallowick daemon unreachable"); });
    });
    // `lastOutline()` shows the last tree that was seen, so a failed wait shows what was there
    // instead.
    ASSERT_TRUE(tree) << desktop.lastOutline();
    const AccessibleElement& status = *windowOf(*tree, "frame", "Tallowick");
    const AccessibleElement& about = *windowOf(*tree, "dialog", "About Tallowick");

    EXPECT_TRUE(status.find("heading", "Tallowick"));
    EXPECT_TRUE(status.find([](const AccessibleElement& e) { return e.role == "label" && e.name.starts_with("Version "); }));
    EXPECT_TRUE(status.find("push button", "About"));
    EXPECT_TRUE(status.find("push button", "Refresh"));
    EXPECT_TRUE(status.find("panel", "Health"));
    ASSERT_TRUE(status.find("panel", "Workflows"));
    EXPECT_TRUE(status.find("panel", "Workflows")->find("label", "No workflows configured."));
    EXPECT_TRUE(status.find([](const AccessibleElement& e) {
        return e.role == "label" && e.name.starts_with("Logs: tallowick logs or ");
    })) << "the log hint, without its Markdown";
    // Nothing hidden (the empty table, its header) and no element of no role.
    status.find([&](const AccessibleElement& e) {
        // The whole outline is printed with each failure, so a hidden or role-less element can be
        // found in context.
        EXPECT_TRUE(e.has("showing")) << e.role << " '" << e.name << "':\n" << status.outline();
        EXPECT_NE(e.role, "unknown") << status.outline();
        // Returning false never ends the search, so the lambda visits every element of the status
        // window.
        return false;
    });

    EXPECT_TRUE(about.find("heading", "Tallowick"));
    EXPECT_TRUE(about.find("heading", "Components"));
    EXPECT_TRUE(about.find("heading", "Open Source Libraries"));
    EXPECT_TRUE(about.find([](const AccessibleElement& e) {
        return e.role == "label" && e.name.starts_with("tallowickd, Background service");
    })) << "a component row, read as one";
    EXPECT_TRUE(about.find([](const AccessibleElement& e) { return e.role == "link" && !e.name.empty(); }))
        << "the credited library links to its page";
    const AccessibleElement* close = about.find("push button", "Close");
    EXPECT_TRUE(close->has("is-default"));
    EXPECT_TRUE(close->has("focused"));
    EXPECT_FALSE(about.find([](const AccessibleElement& e) { return e.role == "image"; })) << "the app icon is hidden";

    // The dialog is closed through its accessibility action, not by the keyboard or the pointer.
    ASSERT_TRUE(test::doAction(*close, "Press"));
    // A fresh tree is awaited in which the frame is still present and the dialog is gone. Elements
    // of the old tree are not reused after this.
    auto closed = desktop.waitForTree(app->pid(), [](const AccessibleElement& program) {
        return windowOf(program, "frame", "Tallowick") && !windowOf(program, "dialog", "About Tallowick");
    });
    ASSERT_TRUE(closed) << desktop.lastOutline();
    // The About button is taken from the new tree, so the reopened dialog comes from the press
    // alone.
    ASSERT_TRUE(test::doAction(*windowOf(*closed, "frame", "Tallowick")->find("push button", "About"), "Press"));
    EXPECT_TRUE(desktop.waitForTree(app->pid(), [](const AccessibleElement& program) {
        const AccessibleElement* about = windowOf(program, "dialog", "About Tallowick");
        return about && about->find("push button", "Close");
    })) << desktop.lastOutline();
    app->stop();
}

} // namespace
} // namespace tallowick
