#pragma once

// A desktop with an accessibility bus, and this test program as the screen
// reader on it: a session bus of the test's own with the accessibility bus
// launcher (at-spi-bus-launcher, which starts the registry on the
// accessibility bus), an X display, and libatspi reading the trees of the
// programs started on it and acting on their elements as Orca would.
//
//     AtSpiDesktop& desktop = AtSpiDesktop::shared();
//     ASSERT_TRUE(desktop.ok()) << desktop.problem();
//     desktop.setEnabled(true);                  // what a screen reader does
//     BackgroundProcess program(path, arguments, {desktop.environment()});
//     auto tree = desktop.waitForTree(program.pid(), [](const AccessibleElement& app) {
//         return app.find("push button", "Send") != nullptr;
//     });
//     ASSERT_TRUE(tree);
//     EXPECT_TRUE(doAction(*tree->find("push button", "Send"), "Press"));
//
// The desktop is made once per test program (libatspi connects once per
// process) and starts with accessibility off. Nothing here touches the
// machine's buses or displays.

#include "Support/BackgroundProcess.hpp"
#include "Support/PrivateBus.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/VirtualDisplay.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tallowick::test {

// One element of a program's tree, as read at one moment.
struct AccessibleElement {
    std::string role;         // AT-SPI's role name: "push button", "dialog", ...
    std::string name;
    std::string description;
    std::set<std::string> states;   // AT-SPI's state nicks: "focused", "required", "is-default", ...
    std::vector<std::string> actions;
    std::optional<std::string> text;  // through the text interface, when it has one
    bool editable = false;            // has the editable-text interface
    std::vector<AccessibleElement> children;
    // The element on the bus, to act on (an AtspiAccessible).
    std::shared_ptr<void> handle;

    bool has(const std::string& state) const { return states.count(state) > 0; }
    // The first element below (or this one) of that role and name, in
    // reading order; null when there is none.
    const AccessibleElement* find(const std::string& role, const std::string& name) const;
    // The first element below (or this one) for which `match` holds.
    const AccessibleElement* find(const std::function<bool(const AccessibleElement&)>& match) const;
    // Whether an element below (or this one) has the keyboard ("focused").
    // A dialog's window has none until the dialog has taken the keyboard,
    // once the keyboard has been left alone for a moment after it appeared;
    // waiting for this is waiting as its person does before answering.
    bool holdsKeyboard() const;
    // Every element below (or this one) of that role, in reading order.
    std::vector<const AccessibleElement*> all(const std::string& role) const;
    // The tree as indented lines ("role 'name' [states] {actions}"), for
    // failure messages.
    std::string outline(int depth = 0) const;
};

// Performs the action of that name (as the element lists it); false when it
// has none or the call failed.
bool doAction(const AccessibleElement& element, const std::string& action);
// Replaces the element's whole text through its editable-text interface.
bool setText(const AccessibleElement& element, const std::string& text);

class AtSpiDesktop {
public:
    static AtSpiDesktop& shared();

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }
    const VirtualDisplay& display() const { return *display_; }
    // The desktop's session bus, for programs started on it by other means
    // (the screen reader, the agent).
    const std::string& sessionBusAddress() const { return busAddress_; }
    const PrivateBus& bus() const { return *bus_; }

    // Starts a program on this desktop: with its display, session bus and
    // a runtime folder, `environment` ("NAME=value") added, and nothing
    // that would switch accessibility on by itself. Its standard error goes
    // to the test's.
    std::unique_ptr<BackgroundProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& environment = {}) const;

    // Sets org.a11y.Status IsEnabled, as a screen reader or the desktop's
    // settings do; false when the launcher refused.
    bool setEnabled(bool enabled) const;

    // The tree of the program with this process id; none while it is not
    // on the accessibility bus.
    std::optional<AccessibleElement> application(pid_t pid) const;

    // Reads the program's tree until `condition` holds of it, for at most
    // `limit`; the tree that satisfied it, or none.
    std::optional<AccessibleElement> waitForTree(pid_t pid,
                                                 const std::function<bool(const AccessibleElement&)>& condition,
                                                 std::chrono::seconds limit = std::chrono::seconds(60)) const;

    // The last tree waitForTree read for a program (or none), for failure
    // messages.
    std::string lastOutline() const { return lastOutline_; }

private:
    AtSpiDesktop();

    TempDirectory folder_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<BackgroundProcess> launcher_;
    std::string busAddress_;
    std::string problem_;
    mutable std::string lastOutline_;
};

} // namespace tallowick::test
