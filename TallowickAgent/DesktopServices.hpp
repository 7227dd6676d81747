#pragma once

// What the action executor needs of the user's desktop, behind one interface
// so the executor's rules are tested against a recorder and the real
// desktop (GIO, the session manager, the clipboard) stays in LinuxDesktop.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

// The four-character requests of restarting, logging out and shutting down:
// "rrst" restart (the desktop asks), "logo" log out after asking, "rlgo" log
// out without asking, "rsdn" shut down (the desktop asks), "shut" shut down
// without asking.
enum class SessionEndRequest { restart, logout, logoutNow, shutdown, shutdownNow };

std::string_view eventCode(SessionEndRequest request);

class DesktopServices {
public:
    virtual ~DesktopServices() = default;

    // Hands a URL (web, mail, file or settings link) to the desktop's
    // handler; false when nothing took it.
    virtual bool openURL(const std::string& url) = 0;

    // The desktop file of an installed application, by desktop-file ID.
    virtual std::optional<std::string> applicationForID(const std::string& desktopID) = 0;

    // Starts an application (a desktop file or an executable) with extra
    // arguments, never through a shell; the error's text when it fails.
    virtual std::optional<std::string> launchApplication(const std::string& path,
                                                         const std::vector<std::string>& arguments) = 0;

    // Asks the session to end without waiting for the answer: `done` gets
    // the error's text when the request failed, or none, on the main thread
    // once the desktop has answered, which may be after the user answered
    // a question of its own (a password for restarting, say).
    virtual void requestSessionEnd(SessionEndRequest request,
                                   std::function<void(std::optional<std::string> failure)> done) = 0;

    // Puts the text on the clipboard as plain text.
    virtual void copyToClipboard(const std::string& text) = 0;
};

} // namespace tallowick
