/*
 * Decides whether a dialog may be shown now. readiness first applies two time-based graces, then,
 * when busy states count, asks the probes asynchronously for holders of the display-sleep
 * inhibition and finally checks whether the front application is a listed presenter in full
 * screen. The callbacks hold only a weak_ptr to self_, so an answer that arrives after the monitor
 * is gone is dropped.
 */
#include "TallowickAgent/ActivityMonitor.hpp"

#include <cmath>

namespace tallowick {

namespace {

// Far enough back that any grace has passed.
constexpr Date distantPast{-63114076800.0};

// A dialog is held back for this many seconds after the previous dialog closed.
constexpr double dialogClosedGraceSeconds = 5;

// A window counts as full screen when each side is within this of a screen's.
constexpr double fullScreenTolerance = 2;

// The name of the first holder that is a listed program, or none.
std::optional<std::string> presentingHolder(const std::optional<std::vector<DisplayInhibitor>>& holders) {
    if (!holders)
        return std::nullopt;
    for (const DisplayInhibitor& holder : *holders) {
        // For each holder a listed bundle ID is checked before a listed process name, and the
        // first holder that matches either decides.
        if (holder.application && holder.application->bundleID &&
            ActivityMonitor::presenterBundleIDs().contains(*holder.application->bundleID))
            return holder.application->localizedName.value_or(*holder.application->bundleID);
        if (holder.processName && ActivityMonitor::presenterProcessNames().contains(*holder.processName))
            return holder.processName;
    }
    return std::nullopt;
}

} // namespace

// lastSessionEvent starts at the construction time, so a session grace applies from startup; self_
// is the token whose weak_ptrs tell callbacks whether the monitor still exists.
ActivityMonitor::ActivityMonitor(std::shared_ptr<ActivityProbes> probes, const Clock& clock)
    : lastSessionEvent(clock.now()), lastDialogClosed(distantPast), probes_(std::move(probes)), clock_(clock),
      self_(std::make_shared<ActivityMonitor*>(this)) {}

const std::unordered_set<std::string>& ActivityMonitor::presenterBundleIDs() {
    // Built once on first call and shared by every later call.
    static const std::unordered_set<std::string> ids = {
        // The programs as other systems name them.
        "com.apple.iWork.Keynote", "com.microsoft.Powerpoint", "us.zoom.xos", "com.microsoft.teams2",
        "com.microsoft.teams", "com.cisco.webexmeetingsapp", "Cisco-Systems.Spark", "com.webex.meetingmanager",
        "com.apple.FaceTime", "com.hnc.Discord", "com.tinyspeck.slackmacgap", "com.google.Chrome",
        "com.apple.QuickTimePlayerX", "com.microsoft.edgemac", "org.mozilla.firefox",
        // Their desktop-file IDs here (packages, Flatpak and Snap), and the
        // Linux programs that take the same places (presentations, media).
        "libreoffice-impress", "org.libreoffice.LibreOffice.impress", "Zoom", "us.zoom.Zoom", "zoom_zoom",
        "teams", "teams-for-linux", "com.github.IsmaelMartinez.teams_for_linux", "webex", "discord",
        "com.discordapp.Discord", "discord_discord", "slack", "com.slack.Slack", "slack_slack", "google-chrome",
        "chromium", "org.chromium.Chromium", "microsoft-edge", "com.microsoft.Edge", "firefox", "firefox-esr",
        "firefox_firefox", "org.gnome.Totem", "vlc", "org.videolan.VLC", "mpv", "io.mpv.Mpv",
    };
    return ids;
}

const std::unordered_set<std::string>& ActivityMonitor::presenterProcessNames() {
    static const std::unordered_set<std::string> names = {
        "Keynote", "Microsoft PowerPoint", "zoom.us", "Microsoft Teams", "MSTeams", "Webex", "FaceTime", "caphost",
        // The same programs' process names here.
        "soffice.bin", "zoom", "ZoomWebviewHost", "teams", "teams-for-linux", "webex", "CiscoCollabHost",
    };
    return names;
}

void ActivityMonitor::readiness(Priority priority, std::int64_t graceSeconds, bool respectBusy,
                                std::function<void(Readiness)> done) {
    // A critical priority is ready at once, skipping every grace and busy check.
    if (priority == Priority::critical)
        return done({true, std::nullopt});
    const double now = clock_.now().secondsSinceReference;
    // With graceSeconds 300, a session event 120 seconds ago gives 120 < 300, so the answer is not
    // ready, "grace".
    if (now - lastSessionEvent.secondsSinceReference < static_cast<double>(graceSeconds))
        return done({false, "grace"});
    // A dialog closed 3 seconds ago gives 3 < 5, so the answer is not ready, "grace"; after 5
    // seconds or more this check passes.
    if (now - lastDialogClosed.secondsSinceReference < dialogClosedGraceSeconds)
        return done({false, "grace"});
    // When busy states are not respected, passing both graces is enough.
    if (!respectBusy)
        return done({true, std::nullopt});
    displaySleepAssertionHolder(
        [self = std::weak_ptr(self_), done = std::move(done)](std::optional<std::string> holder) {
            const std::shared_ptr<ActivityMonitor*> monitor = self.lock();
            // A monitor destroyed before the answer arrives drops it, and done is not called.
            if (!monitor)
                return;
            if (holder)
                return done({false, "presenting (" + *holder + ")"});
            done((*monitor)->frontApplicationReadiness());
        });
}

Readiness ActivityMonitor::frontApplicationReadiness() {
    const std::optional<RunningApplication> front = probes_->frontApplication();
    // Not ready only when the front application has a bundle ID in the presenter list and one of
    // its windows fills a screen; missing information counts as ready.
    if (!front || !front->bundleID || !presenterBundleIDs().contains(*front->bundleID) ||
        !frontmostIsFullScreen(*front))
        return {true, std::nullopt};
    return {false, "full-screen " + front->localizedName.value_or(*front->bundleID)};
}

void ActivityMonitor::displaySleepAssertionHolder(std::function<void(std::optional<std::string>)> done) {
    probes_->displayInhibitors([self = std::weak_ptr(self_), done = std::move(done)](
                                   std::optional<std::vector<DisplayInhibitor>> holders) {
        if (self.expired())
            return;
        done(presentingHolder(holders));
    });
}

bool ActivityMonitor::frontmostIsFullScreen(const RunningApplication& application) {
    const std::optional<std::vector<ScreenSize>> windows = probes_->windowSizes(application.pid);
    // Without window sizes for the process the application does not count as full screen.
    if (!windows)
        return false;
    const std::vector<ScreenSize> screens = probes_->screenSizes();
    for (const ScreenSize& window : *windows) {
        for (const ScreenSize& screen : screens) {
            // Both sides must differ by less than 2: on a 1920 by 1080 screen a 1919-wide window
            // counts, a 1918-wide one does not.
            if (std::fabs(screen.width - window.width) < fullScreenTolerance &&
                std::fabs(screen.height - window.height) < fullScreenTolerance)
                return true;
        }
    }
    return false;
}

} // namespace tallowick
