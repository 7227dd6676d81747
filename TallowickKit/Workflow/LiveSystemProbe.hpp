#pragma once

#include "TallowickKit/Model/Clock.hpp"
#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Platform/MachineRoots.hpp"
#include "TallowickKit/System/ProcessRunner.hpp"
#include "TallowickKit/Workflow/NetworkProbe.hpp"
#include "TallowickKit/Workflow/SystemProbe.hpp"

#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace tallowick {

// The system probe of this machine. Every query reads the machine afresh,
// except the list of installed profiles, which is kept for 60 seconds. Safe
// to share between tasks.
class LiveSystemProbe final : public SystemProbe {
public:
    // Runs a configured script; none when it did not run.
    using ScriptRunner = std::function<asio::awaitable<std::optional<std::int32_t>>(std::string)>;
    // The Wi-Fi network name an agent last reported, if any.
    using SsidProvider = std::function<std::optional<std::string>()>;

    // The clock and the roots are for tests; callers leave them out. The
    // clock must outlive the probe.
    LiveSystemProbe(ScriptRunner scriptRunner, SsidProvider ssidProvider,
                    const Clock& clock = SystemClock::shared(), MachineRoots roots = MachineRoots::live(),
                    ReachabilityOptions reachability = {});

    // The bytes before the first zero byte, decoded as UTF-8 with invalid
    // sequences replaced.
    static std::string fromCBuffer(std::span<const unsigned char> bytes);

    // The status a condition script reports: none when its time limit ended
    // it, since a script that traps SIGTERM may still exit with 0 then.
    static std::optional<std::int32_t> conditionScriptStatus(std::int32_t status, bool timedOut);
    static std::optional<std::int32_t> conditionScriptStatus(const ProcessOutput& output);

    std::string osVersion() override;
    bool fileExists(const std::string& path) override;
    std::optional<std::string> installedAppVersion(const std::optional<std::string>& bundleID,
                                                   const std::optional<std::string>& path) override;
    asio::awaitable<bool> profileInstalled(std::string identifier) override;
    bool processRunning(const std::string& name) override;
    asio::awaitable<std::optional<std::int32_t>> runScript(std::string scriptID) override;
    asio::awaitable<bool> networkMatches(NetworkMatch match) override;
    double uptimeDays() override;
    double diskFreeGB() override;
    std::optional<double> batteryPercent() override;
    bool onACPower() override;
    std::optional<std::string> consoleUser() override;

private:
    using ProfileListing = std::pair<Date, std::vector<std::string>>;

    ScriptRunner scriptRunner;
    SsidProvider ssidProvider;
    const Clock* clock;
    MachineRoots roots;
    ReachabilityOptions reachability;
    std::mutex lock;                            // guards profileCache
    std::optional<ProfileListing> profileCache; // capture date and identifiers
};

} // namespace tallowick
