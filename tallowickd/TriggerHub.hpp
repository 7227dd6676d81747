#pragma once

// The daemon's own event sources, as plain callbacks that know nothing of
// workflows:
//   - onNetworkChange: the network path changed (interfaces up and running,
//     default gateways), called once 5 s after the last change of a burst;
//   - onPowerChange: the machine switched between battery and external
//     power (charge changes alone are not reported);
//   - onTick: the periodic tick.
// Callbacks run on the engine's executor; start() is called once, after the
// callbacks are set. The network path and the power source seen at start
// are only recorded.
//
// Where the changes come from is given by TriggerSources: in the daemon an
// rtnetlink socket and a udev monitor, and a poll of the power supplies
// only where udev does not run (a container); tests switch those off and
// report updates themselves through pathUpdate() and powerReading(), on a
// manual clock.

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Model/Clock.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tallowick {

class NetworkChangeMonitor;
class PowerSourceMonitor;

struct TriggerSources {
    // Watch the kernel's network configuration (rtnetlink).
    bool network = true;
    // Watch power supply events (udev).
    bool powerEvents = true;
    // Also read the power source this often; 0: never. udev is silent in
    // containers and over a bind-mounted sysfs: see fallbackPowerPoll().
    double powerPollInterval = 0;
    // Where the poll reads: a thread of its own that may block, else the
    // blocking pool. Only a changed reading reaches the executor.
    std::optional<asio::any_io_executor> pollExecutor;
    // How the path and the power source are read; on the blocking pool.
    std::function<std::string()> readPathSignature;  // default: readNetworkPathSignature("/proc")
    std::function<bool()> readOnAC;                  // default: PowerInfo::current().onAC
    Log* log = nullptr;                              // default: Log::shared()

    // No sources at all: only the tick, and what the caller reports.
    static TriggerSources none();
    // The power poll interval for this machine: none where udev runs and
    // reports power supply changes, else `interval`.
    static double fallbackPowerPoll(double interval);
};

class TriggerHub {
public:
    // The first tick comes this long after start().
    static constexpr double firstTickSeconds = 5;
    // A network change is reported once the path has been quiet this long.
    static constexpr double networkDebounceSeconds = 5;

    TriggerHub(asio::any_io_executor executor, const Clock& clock, TriggerSources sources = {});
    ~TriggerHub();
    TriggerHub(const TriggerHub&) = delete;
    TriggerHub& operator=(const TriggerHub&) = delete;

    std::function<void()> onNetworkChange;
    std::function<void()> onPowerChange;
    std::function<void()> onTick;

    // Starts the tick (5 s from now, then every `tickInterval` seconds) and
    // the network and power sources.
    void start(double tickInterval);

    // A reading of the network path: the first is recorded, an equal one is
    // ignored, a different one (re)starts the 5 s debounce.
    void pathUpdate(const std::string& signature);
    // A reading of the power source: the first is recorded, a different one
    // calls back.
    void powerReading(bool onAC);

    // Reads the path, or the power source, again (coalescing a burst into
    // one reading at a time); what the sources call.
    void networkActivity();
    void powerActivity();

private:
    // A reading on the blocking pool, one at a time: asked for again while
    // one is in flight, it reads once more when that one is done.
    template <typename Value>
    struct Reading {
        std::function<Value()> read;
        std::function<void(const Value&)> use;
        bool inFlight = false;
        bool again = false;
    };
    template <typename Value>
    void request(Reading<Value>& reading, const char* what);
    template <typename Value>
    asio::awaitable<void> readUntilSettled(Reading<Value>& reading);
    void startSources();
    Log& log() const;

    asio::any_io_executor executor_;
    const Clock& clock_;
    TriggerSources sources_;
    std::unique_ptr<ClockTimer> tickTimer_;
    std::unique_ptr<ClockTimer> networkDebounce_;
    std::unique_ptr<ClockTimer> powerPoll_;
    std::unique_ptr<NetworkChangeMonitor> networkMonitor_;
    std::unique_ptr<PowerSourceMonitor> powerMonitor_;
    std::optional<std::string> lastPathSignature_;
    std::optional<bool> lastPowerAC_;
    Reading<std::string> pathReading_;
    Reading<bool> powerReading_;
    // Readings in flight hold this; the hub's end makes them do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tallowick
