#pragma once

#include "TallowickKit/Model/Condition.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tallowick {

// The twelve questions condition leaves ask of the machine. No query fails:
// what cannot be read answers false, zero or none. The asynchronous queries
// are the slow ones (profile listing, scripts, network tests); coroutine
// queries take their arguments by value, as they outlive the caller's
// expression.
class SystemProbe {
public:
    virtual ~SystemProbe() = default;

    virtual std::string osVersion() = 0;
    virtual bool fileExists(const std::string& path) = 0;
    virtual std::optional<std::string> installedAppVersion(const std::optional<std::string>& bundleID,
                                                           const std::optional<std::string>& path) = 0;
    virtual asio::awaitable<bool> profileInstalled(std::string identifier) = 0;
    virtual bool processRunning(const std::string& name) = 0;
    virtual asio::awaitable<std::optional<std::int32_t>> runScript(std::string scriptID) = 0;
    virtual asio::awaitable<bool> networkMatches(NetworkMatch match) = 0;
    virtual double uptimeDays() = 0;
    virtual double diskFreeGB() = 0;
    virtual std::optional<double> batteryPercent() = 0;
    virtual bool onACPower() = 0;
    virtual std::optional<std::string> consoleUser() = 0;
};

} // namespace tallowick
