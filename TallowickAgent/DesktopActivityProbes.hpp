#pragma once

// What the activity monitor reads of a Linux desktop: idle inhibitors from
// logind (system bus), the GNOME session manager (session bus; GNOME's
// org.freedesktop.ScreenSaver hands its inhibitions there) and the
// org.freedesktop.ScreenSaver calls seen on the session bus (KDE and
// others: ScreenSaverInhibitions), the
// focused window and the windows of a process through EWMH on the X server
// named by DISPLAY, and the sizes of the monitors (RandR 1.5 monitors, else
// Xinerama's heads, else the X screens). A source that cannot be read is
// left out; nothing here fails.
//
// The bus services are asked without waiting, all at once, each call with
// its own limit (2 s), and never hold up the main thread: a reading takes at
// most two such rounds (the session manager's list, then its inhibitors).

#include "TallowickAgent/ActivityMonitor.hpp"
#include "TallowickAgent/DesktopBuses.hpp"
#include "TallowickAgent/ScreenSaverInhibitions.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tallowick {

class DesktopActivityProbes final : public ActivityProbes {
public:
    // `screenSaver`: none: watch the session bus of this process's
    // environment. `busCallLimit`: how long each bus call may take.
    DesktopActivityProbes(std::shared_ptr<DesktopBuses> buses, std::filesystem::path procRoot = "/proc",
                          std::shared_ptr<ScreenSaverInhibitions> screenSaver = nullptr,
                          std::chrono::milliseconds busCallLimit = std::chrono::seconds(2));

    void displayInhibitors(InhibitorsAnswer done) override;
    std::optional<RunningApplication> frontApplication() override;
    std::optional<std::vector<ScreenSize>> windowSizes(pid_t pid) override;
    std::vector<ScreenSize> screenSizes() override;

    // The application a process belongs to: the desktop file it was started
    // from (GIO_LAUNCHED_DESKTOP_FILE), else the application unit of its
    // control group; none when neither tells.
    std::optional<RunningApplication> application(pid_t pid) const;

    // The desktop-file ID of a process under `procRoot`: the desktop file
    // it was started from, else the application unit of its control group.
    static std::optional<std::string> desktopIDOfProcess(const std::filesystem::path& procRoot, pid_t pid);

    // The application of a desktop-file ID, named as its desktop file says.
    static RunningApplication applicationForID(const std::string& desktopID, pid_t pid = 0);

    // The desktop-file ID in a systemd unit name of an application
    // ("app-gnome-org.gnome.Totem-4711.scope", "app-flatpak-us.zoom.Zoom-12.scope",
    // "app-org.gnome.Totem@1a2b.service"), unescaped; none for other units.
    static std::optional<std::string> desktopIDFromUnit(std::string unit);

private:
    std::optional<std::vector<DisplayInhibitor>> screenSaverInhibitors() const;

    std::shared_ptr<DesktopBuses> buses_;
    std::filesystem::path procRoot_;
    std::shared_ptr<ScreenSaverInhibitions> screenSaver_;
    std::chrono::milliseconds busCallLimit_;
};

} // namespace tallowick
