/*
 * Turns the daemon's network and power sources into three callbacks. The monitors call
 * networkActivity or powerActivity, which pass through request() into a coroutine that runs the
 * read on the blocking pool. Calls that arrive while a read is running are coalesced into one more
 * read. Results go to pathUpdate or powerReading: the first value is only recorded, and later
 * values act only when they differ. A network change restarts a debounce timer, while a power
 * change calls back at once. An optional poll reads the power source on its own executor and posts
 * only changed readings. The shared alive_ flag makes work that outlives the hub do nothing.
 */
#include "tallowickd/TriggerHub.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/Platform/NetworkChangeMonitor.hpp"
#include "TallowickKit/Platform/NetworkState.hpp"
#include "TallowickKit/Platform/PowerSourceMonitor.hpp"
#include "TallowickKit/System/Spawn.hpp"
#include "TallowickKit/Workflow/PowerInfo.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>

namespace tallowick {

TriggerSources TriggerSources::none()
{
    TriggerSources sources;
    sources.network = false;
    sources.powerEvents = false;
    sources.powerPollInterval = 0;
    return sources;
}

double TriggerSources::fallbackPowerPoll(double interval)
{
    // 0 switches the poll off because udev reports power changes where it runs.
    return PowerSourceMonitor::udevRuns() ? 0 : interval;
}

TriggerHub::TriggerHub(asio::any_io_executor executor, const Clock& clock, TriggerSources sources)
    : executor_(std::move(executor)), clock_(clock), sources_(std::move(sources))
{
    // Defaults are filled in before being copied into the two readings, so the readings always
    // have a function to call.
    if (!sources_.readPathSignature)
        sources_.readPathSignature = [] { return readNetworkPathSignature("/proc"); };
    if (!sources_.readOnAC)
        sources_.readOnAC = [] { return PowerInfo::current().onAC; };
    pathReading_.read = sources_.readPathSignature;
    pathReading_.use = [this](const std::string& signature) { pathUpdate(signature); };
    powerReading_.read = sources_.readOnAC;
    powerReading_.use = [this](const bool& onAC) { powerReading(onAC); };
}

TriggerHub::~TriggerHub()
{
    *alive_ = false;
}

Log& TriggerHub::log() const
{
    return sources_.log ? *sources_.log : Log::shared();
}

void TriggerHub::start(double tickInterval)
{
    // The tick's callback checks onTick each time, so a callback set after start() is still used.
    tickTimer_ = clock_.startRepeating(executor_, firstTickSeconds, tickInterval, [this] {
        if (onTick)
            onTick();
    });
    startSources();
}

void TriggerHub::startSources()
{
    // Each source is subscribed to before its first reading, so that no
    // change slips in between; that first reading is only recorded.
    if (sources_.network) {
        std::string error;
        networkMonitor_ = NetworkChangeMonitor::open(executor_, [this] { networkActivity(); }, &error);
        if (!networkMonitor_)
            log().log(LogLevel::error, LogCategory::trigger, "Network changes cannot be watched: " + error);
        // Reads the path even if the monitor could not open, so a first signature is recorded.
        networkActivity();
    }
    if (sources_.powerEvents) {
        std::string error;
        powerMonitor_ = PowerSourceMonitor::open(executor_, [this] { powerActivity(); }, &error);
        if (!powerMonitor_)
            log().log(LogLevel::info, LogCategory::trigger, "Power supply events unavailable (" + error + ")");
    }
    // The first power reading is taken once if power is watched by either events or the poll; it
    // is only recorded.
    if (sources_.powerEvents || sources_.powerPollInterval > 0)
        powerActivity();
    if (sources_.powerPollInterval > 0) {
        // Read where the poll runs (one poll at a time, also on the pool);
        // only a reading unlike the one before reaches the hub. Nothing here
        // touches the hub but the post, which checks that the hub is still
        // alive on its own executor.
        const asio::any_io_executor pollExecutor = sources_.pollExecutor
                                                       ? *sources_.pollExecutor
                                                       : asio::make_strand(blockingPool().get_executor());
        // Shared by every run of the poll and starts empty, so the first poll always posts.
        // powerReading then records that value or compares it with lastPowerAC_.
        auto last = std::make_shared<std::optional<bool>>();
        powerPoll_ = clock_.startRepeating(
            pollExecutor, sources_.powerPollInterval, sources_.powerPollInterval,
            [this, read = sources_.readOnAC, last, executor = executor_, alive = alive_] {
                const bool onAC = read();
                if (*last == onAC)
                    return;
                *last = onAC;
                asio::post(executor, [this, alive, onAC] {
                    if (*alive)
                        powerReading(onAC);
                });
            });
    }
}

// MARK: - Readings

template <typename Value>
void TriggerHub::request(Reading<Value>& reading, const char* what)
{
    // Three requests during one read give one more read, not three, because `again` is a flag.
    if (reading.inFlight) {
        reading.again = true;
        return;
    }
    reading.inFlight = true;
    spawnLogged(executor_, what, readUntilSettled(reading), LogCategory::trigger, &log());
}

template <typename Value>
asio::awaitable<void> TriggerHub::readUntilSettled(Reading<Value>& reading)
{
    const std::shared_ptr<bool> alive = alive_;
    do {
        reading.again = false;
        // Copied so that moving it into runBlocking leaves reading.read usable for the next round.
        auto read = reading.read;
        const Value value = co_await runBlocking(std::move(read));
        // The reading belongs to the hub: gone with it.
        if (!*alive)
            co_return;
        reading.use(value);
    } while (reading.again);
    reading.inFlight = false;
}

// MARK: - Network

void TriggerHub::networkActivity()
{
    request(pathReading_, "Network path");
}

void TriggerHub::pathUpdate(const std::string& signature)
{
    if (lastPathSignature_ == signature)
        return;
    // An empty optional means no signature has been seen yet, so this one is only recorded.
    const bool first = !lastPathSignature_;
    lastPathSignature_ = signature;
    if (first)
        return;
    log().log(LogLevel::debug, LogCategory::trigger, "Network path changed");
    // A new change restarts the wait: a burst gives one callback.
    networkDebounce_ = clock_.startTimer(executor_, networkDebounceSeconds, [this] {
        // The finished timer is released before the callback runs, so a change the callback causes
        // starts a fresh timer.
        networkDebounce_.reset();
        if (onNetworkChange)
            onNetworkChange();
    });
}

// MARK: - Power

void TriggerHub::powerActivity()
{
    request(powerReading_, "Power source");
}

void TriggerHub::powerReading(bool onAC)
{
    if (lastPowerAC_ == onAC)
        return;
    // The first power reading sets lastPowerAC_ and reports nothing; from then on only a switch
    // between AC and battery calls back.
    const bool first = !lastPowerAC_;
    lastPowerAC_ = onAC;
    if (first)
        return;
    log().log(LogLevel::info, LogCategory::trigger, onAC ? "Power source: AC" : "Power source: battery");
    if (onPowerChange)
        onPowerChange();
}

} // namespace tallowick
