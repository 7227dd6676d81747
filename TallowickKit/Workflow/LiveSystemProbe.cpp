/*
 * Answers condition queries about this machine by reading files under the configured roots, the
 * process table, power and session information, and by calling the injected script runner and SSID
 * provider. Each query reads afresh, except profileInstalled. That method keeps one timestamped
 * listing behind the mutex and rereads it on a blocking worker once it has aged 60 seconds. The
 * clock is held by pointer, so it must outlive the probe.
 */
#include "TallowickKit/Workflow/LiveSystemProbe.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/Platform/DesktopApps.hpp"
#include "TallowickKit/Platform/FileText.hpp"
#include "TallowickKit/Platform/InstalledProfiles.hpp"
#include "TallowickKit/Platform/MachineFacts.hpp"
#include "TallowickKit/Platform/ProcessTable.hpp"
#include "TallowickKit/Workflow/PowerInfo.hpp"
#include "TallowickKit/Workflow/SessionInfo.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace tallowick {

namespace {
constexpr double profileCacheSeconds = 60;
}

LiveSystemProbe::LiveSystemProbe(ScriptRunner scriptRunner, SsidProvider ssidProvider, const Clock& clock,
                                 MachineRoots roots, ReachabilityOptions reachability)
    : scriptRunner(std::move(scriptRunner)), ssidProvider(std::move(ssidProvider)), clock(&clock),
      roots(std::move(roots)), reachability(std::move(reachability)) {}

std::string LiveSystemProbe::fromCBuffer(std::span<const unsigned char> bytes) { return textFromBytes(bytes); }

std::optional<std::int32_t> LiveSystemProbe::conditionScriptStatus(std::int32_t status, bool timedOut) {
    // A timed-out script yields no status even if it exited with 0, so the condition cannot count
    // it as a success.
    if (timedOut) return std::nullopt;
    return status;
}

std::optional<std::int32_t> LiveSystemProbe::conditionScriptStatus(const ProcessOutput& output) {
    return conditionScriptStatus(output.status, output.timedOut);
}

std::string LiveSystemProbe::osVersion() { return readOsVersion(roots.etc); }

bool LiveSystemProbe::fileExists(const std::string& path) {
    struct stat info {};
    // An empty path is false without calling stat. stat follows symbolic links, so a link to a
    // missing target is also false.
    return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> LiveSystemProbe::installedAppVersion(const std::optional<std::string>& bundleID,
                                                                const std::optional<std::string>& path) {
    return installedDesktopAppVersion(roots, bundleID, path);
}

asio::awaitable<bool> LiveSystemProbe::profileInstalled(std::string identifier) {
    std::optional<ProfileListing> cached;
    {
        // The lock is held only for the copy and is released before any co_await, so a slow
        // profile read never blocks other callers on the mutex.
        std::lock_guard guard(lock);
        cached = profileCache;
    }
    // A capture date in the future counts as fresh.
    if (!cached || clock->now().secondsSince(cached->first) >= profileCacheSeconds) {
        // The folder is copied into the lambda, so the blocking read does not touch this probe's
        // members.
        auto listing = [folder = roots.profiles] { return readInstalledProfileIdentifiers(folder); };
        auto reading = runBlocking(std::move(listing));
        auto identifiers = co_await std::move(reading);
        // Two callers that both find the cache stale may both read the folder. Whichever stores
        // last wins, and both answers are correct.
        cached = ProfileListing{clock->now(), std::move(identifiers)};
        std::lock_guard guard(lock);
        profileCache = cached;
    }
    // cached is engaged here, either from the cache or from the fresh read just made.
    const std::vector<std::string>& identifiers = cached->second;
    co_return std::find(identifiers.begin(), identifiers.end(), identifier) != identifiers.end();
}

bool LiveSystemProbe::processRunning(const std::string& name) { return tallowick::processRunning(roots.proc, name); }

asio::awaitable<std::optional<std::int32_t>> LiveSystemProbe::runScript(std::string scriptID) {
    // With no runner configured, the script counts as not run.
    if (!scriptRunner) co_return std::nullopt;
    co_return co_await scriptRunner(std::move(scriptID));
}

asio::awaitable<bool> LiveSystemProbe::networkMatches(NetworkMatch match) {
    // Without a provider the snapshot has no SSID, so any rule that names an SSID fails.
    std::optional<std::string> ssid = ssidProvider ? ssidProvider() : std::nullopt;
    NetworkSnapshot snapshot = NetworkSnapshot::current(std::move(ssid), roots);
    co_return co_await NetworkMatcher::matches(std::move(match), std::move(snapshot), reachability);
}

double LiveSystemProbe::uptimeDays() {
    auto bootTime = readBootTime(roots.proc);
    // An unreadable boot time reports 0 days rather than failing.
    if (!bootTime) return 0;
    // Seconds since boot divided by 86400. For example, a boot time 172800 seconds before now
    // gives 2.0 days.
    return (clock->now().unixTime() - static_cast<double>(*bootTime)) / 86400.0;
}

// Decimal gigabytes: 250000000000 free bytes give 250.0. An unreadable volume gives 0.
double LiveSystemProbe::diskFreeGB() { return availableBytes(roots.volume).value_or(0) / 1e9; }

// Power information is read anew on each call, here and in onACPower.
std::optional<double> LiveSystemProbe::batteryPercent() { return PowerInfo::current(roots).batteryPercent; }

bool LiveSystemProbe::onACPower() { return PowerInfo::current(roots).onAC; }

std::optional<std::string> LiveSystemProbe::consoleUser() {
    auto user = SessionInfo::consoleUser();
    if (!user) return std::nullopt;
    return user->name;
}

} // namespace tallowick
