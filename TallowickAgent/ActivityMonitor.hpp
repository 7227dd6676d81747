#pragma once

// Whether the user may be interrupted now. Not during a grace period after
// the agent started or the session was unlocked or woke, nor within 5 s of a
// dialog closing; and, when the question asks to respect a busy user, not
// while a presentation or meeting program keeps the display awake or fills a
// screen with its front window.
//
// The desktop is read through ActivityProbes; every probe that fails counts
// as a user who is not busy, so a readiness question never fails. Idle
// inhibitors are asked for without waiting (their sources are bus services
// that may not answer): a question that needs them is answered once they
// have answered, and the main thread goes on meanwhile.

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/Model/Clock.hpp"
#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Dialog.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

namespace tallowick {

// A program of the session as the desktop knows it.
struct RunningApplication {
    pid_t pid = 0;
    std::optional<std::string> bundleID;  // its desktop-file ID
    std::optional<std::string> localizedName;
    bool operator==(const RunningApplication&) const = default;
};

// One holder of an idle inhibitor (logind or the session manager): the
// counterpart of a display-sleep assertion.
struct DisplayInhibitor {
    // The application it belongs to, when the source names one.
    std::optional<RunningApplication> application;
    // The program name the source recorded.
    std::optional<std::string> processName;
    bool operator==(const DisplayInhibitor&) const = default;
};

struct ScreenSize {
    double width = 0;
    double height = 0;
    bool operator==(const ScreenSize&) const = default;
};

class ActivityProbes {
public:
    using InhibitorsAnswer = std::function<void(std::optional<std::vector<DisplayInhibitor>>)>;

    virtual ~ActivityProbes() = default;
    // Reads every holder of an inhibitor that keeps the display awake, afresh,
    // without waiting: `done` gets them on the main thread once every source
    // has answered or failed, perhaps before this returns; none when no
    // source can be read. Call on the main thread.
    virtual void displayInhibitors(InhibitorsAnswer done) = 0;
    // The application of the focused window; none when there is none or it
    // cannot be told.
    virtual std::optional<RunningApplication> frontApplication() = 0;
    // The sizes of the on-screen windows of a process; none when unknown.
    virtual std::optional<std::vector<ScreenSize>> windowSizes(pid_t pid) = 0;
    // The size of every screen: each monitor where one X screen spans
    // several.
    virtual std::vector<ScreenSize> screenSizes() = 0;
};

class ActivityMonitor {
public:
    ActivityMonitor(std::shared_ptr<ActivityProbes> probes, const Clock& clock);
    // Not copied: the questions in flight belong to this one, and those
    // still waiting for the desktop when it goes are dropped.
    ActivityMonitor(const ActivityMonitor&) = delete;
    ActivityMonitor& operator=(const ActivityMonitor&) = delete;

    // Start-up, unlock and wake set it; starts at the creation time.
    Date lastSessionEvent;
    // The end of every presentation sets it; starts in the distant past.
    Date lastDialogClosed;

    // Answers through `done`: at once when the priority or a grace period
    // decides, else once the desktop has been read. Several questions may
    // wait at a time; each reads the desktop for itself. `done` is not
    // called when the monitor goes first.
    void readiness(Priority priority, std::int64_t graceSeconds, bool respectBusy,
                   std::function<void(Readiness)> done);

    // `done` gets the name of a presentation or meeting program that keeps
    // the display awake, or none; it is not called when the monitor goes
    // first.
    void displaySleepAssertionHolder(std::function<void(std::optional<std::string>)> done);

    // Whether one of the application's on-screen windows has a screen's size.
    bool frontmostIsFullScreen(const RunningApplication& application);

    // Desktop-file IDs (and the identifiers of the same programs elsewhere)
    // of presentation, meeting and media programs; exact, case-sensitive.
    static const std::unordered_set<std::string>& presenterBundleIDs();
    // Process names of the same kind of programs.
    static const std::unordered_set<std::string>& presenterProcessNames();

private:
    // Ready, or busy with a listed front application in full screen.
    Readiness frontApplicationReadiness();

    std::shared_ptr<ActivityProbes> probes_;
    const Clock& clock_;
    // Expires with the monitor: the desktop's late answers find it gone.
    std::shared_ptr<ActivityMonitor*> self_;
};

} // namespace tallowick
