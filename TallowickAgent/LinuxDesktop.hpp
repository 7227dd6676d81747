#pragma once

// The desktop services of button actions on a Linux desktop: GIO's default
// handlers and desktop files (argument lists, never a shell), the desktop's
// settings program for settings links, the GNOME session manager (else
// logind) for restart, log out and shut down, asked without blocking the
// main thread, and Qt's clipboard.

#include "TallowickAgent/DesktopBuses.hpp"
#include "TallowickAgent/DesktopServices.hpp"

#include <memory>
#include <string>
#include <vector>

namespace tallowick {

class LinuxDesktop final : public DesktopServices {
public:
    explicit LinuxDesktop(std::shared_ptr<DesktopBuses> buses);

    bool openURL(const std::string& url) override;
    std::optional<std::string> applicationForID(const std::string& desktopID) override;
    std::optional<std::string> launchApplication(const std::string& path,
                                                 const std::vector<std::string>& arguments) override;
    void requestSessionEnd(SessionEndRequest request,
                           std::function<void(std::optional<std::string> failure)> done) override;
    void copyToClipboard(const std::string& text) override;

    // The programs that may show a settings link's pane, tried in order
    // (GNOME's, then KDE's); empty for a link without a counterpart.
    static std::vector<std::vector<std::string>> settingsPrograms(const std::string& link);

    // A desktop file's Exec line as arguments: field codes dropped ("%%"
    // kept as "%"), then `extra` appended. Throws std::runtime_error when it
    // does not parse.
    static std::vector<std::string> execArguments(const std::string& exec, const std::vector<std::string>& extra);

private:
    bool openSettings(const std::string& link);

    std::shared_ptr<DesktopBuses> buses_;
};

} // namespace tallowick
