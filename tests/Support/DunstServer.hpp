#pragma once

// A real notification server for tests: dunst on a display and a session
// bus of the test's own, with a configuration that never expires
// notifications by itself and a context menu that picks the action the test
// names (dunst hands the menu lines to a "dmenu" program, here a script).
// Driven with dunstctl on the same bus.
//
//     DunstServer dunst(display.name(), bus.address());
//     ASSERT_TRUE(dunst.ok());
//     ... a notification with actions "btn:later"/"Later" comes up ...
//     dunst.pick("Later");          // the user chose "Later" in the menu
//     dunst.clickDefault();         // the user clicked the notification
//     dunst.closeLatest();          // the user closed it

#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tallowick::test {

class DunstServer {
public:
    // `runAs`: a command that runs the rest as the bus's user (for example
    // setpriv's arguments), for a bus that only its user may join; dunst
    // and dunstctl both run through it.
    DunstServer(const std::string& display, const std::string& busAddress, std::vector<std::string> runAs = {});
    ~DunstServer();

    // Whether dunst came up and owns org.freedesktop.Notifications.
    bool ok() const { return ok_; }

    // Notifications on screen now.
    int displayed();
    // Waits until `count` notifications are on screen.
    bool waitForDisplayed(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Opens the context menu of the notifications and chooses the action
    // whose menu line contains `label`.
    bool pick(const std::string& label);
    // The default action of the latest notification (a click on it).
    bool clickDefault();
    // Closes the latest notification as the user would.
    bool closeLatest();

    // The bodies, as the server received them, of the closed notifications,
    // latest first.
    std::vector<std::string> historyBodies();

    // Ends dunst at once (its name leaves the bus).
    void kill();

private:
    ChildResult dunstctl(const std::vector<std::string>& arguments);

    TempDirectory folder_{"tallowick-dunst"};
    std::string display_;
    std::string busAddress_;
    std::vector<std::string> runAs_;
    std::unique_ptr<BackgroundProcess> process_;
    bool ok_ = false;
};

} // namespace tallowick::test
