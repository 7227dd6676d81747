#pragma once

#include "TallowickKit/Logging/LogLevel.hpp"
#include "TallowickKit/Logging/LogThrottle.hpp"
#include "TallowickKit/Model/Date.hpp"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The process-wide logger. Every event goes to the system journal (under the
// product's subsystem and a category) and, at or above the minimum level, to
// the added sinks and, when echoing, to standard error as one formatted line.
//
// Logging never fails towards the caller: whatever a destination cannot
// write is its own business.

namespace tallowick {

// The area of the program an event comes from.
enum class LogCategory { daemon, agent, cli, engine, trigger, media, xpc, action, config, ui };

inline constexpr std::array<LogCategory, 10> allLogCategories = {
    LogCategory::daemon, LogCategory::agent,  LogCategory::cli,    LogCategory::engine,
    LogCategory::trigger, LogCategory::media, LogCategory::xpc,    LogCategory::action,
    LogCategory::config, LogCategory::ui};

// The raw text of a category: its name.
std::string_view rawValue(LogCategory category);
// The category named exactly `text` (case included), or none.
std::optional<LogCategory> logCategoryFromRawValue(std::string_view text);

// One log event. A plain value: the daemon replaces `process` in a copy for
// events an agent relays.
struct LogEvent {
    Date date;
    LogLevel level = LogLevel::info;
    LogCategory category = LogCategory::daemon;
    std::string message;
    std::optional<std::string> workflowID;
    std::optional<std::string> runID;
    std::string process;

    // The line the file log and standard error show, without a line feed:
    //   2026-03-01T09:15:02.123+01:00 INFO   [engine] tallowickd wf=patch-now run=0F3C9A7E Queued
    // Line feeds and carriage returns in any element are shown as " ⏎ ", so
    // text relayed from agents or documents cannot forge a line of its own.
    std::string formatted() const;
    // The same line appended to `out`, for writers that reuse a buffer.
    void appendFormatted(std::string& out) const;

    // The journal's text: "wf=…", "run=…" when present and the message as it
    // is (line breaks kept), joined by single blanks.
    std::string unifiedText() const;

    bool operator==(const LogEvent&) const = default;
};

// A destination of events at or above the minimum level. Called from any
// thread that logs, possibly several at once.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEvent& event) = 0;
};

// The system-wide log that keeps every event whatever the minimum level; the
// journal in production, a recorder in tests.
class UnifiedLog {
public:
    virtual ~UnifiedLog() = default;
    virtual void write(const LogEvent& event, const std::string& text) = 0;
};

// The journal: fields MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and the product's
// TALLOWICK_SUBSYSTEM and TALLOWICK_CATEGORY. Silent where no journald runs.
class JournalLog final : public UnifiedLog {
public:
    void write(const LogEvent& event, const std::string& text) override;
};

class Log {
public:
    // The one logger of the process, made on first use and never released.
    static Log& shared();

    // A separate logger; the process uses shared(), tests make their own with
    // a recording unified log and an echo descriptor they can read.
    explicit Log(std::shared_ptr<UnifiedLog> unified = std::make_shared<JournalLog>(),
                 int echoDescriptor = 2);
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // The lowest level that reaches the sinks and the echo (info at first).
    LogLevel minimumLevel() const;
    void setMinimumLevel(LogLevel level);

    // Whether events at or above the minimum level are also written to
    // standard error. Safe to flip from any thread.
    std::atomic<bool> echoToStderr{false};

    // Adds a destination for the life of the logger; sinks cannot be removed.
    void addSink(std::shared_ptr<LogSink> sink);

    // Logs `message` now, as this process.
    void log(LogLevel level, LogCategory category, std::string message,
             std::optional<std::string> workflow = std::nullopt,
             std::optional<std::string> run = std::nullopt);

    // Writes a ready event: to the unified log only when `unified` (relayed
    // agent events were logged there by the agent already), then, at or above
    // the minimum level, to every sink in the order added and to the echo.
    void record(const LogEvent& event, bool unified);

    // MARK: Lines that others can cause

    // Logs `message` as log() does when its cause is within the rate of
    // lines (see LogThrottle), saying how many of its kind were left out
    // before it; whether it was written. Nowhere, not even in the unified
    // log, when it is not.
    bool logLimited(const LineCause& cause, LogLevel level, LogCategory category, std::string message,
                    std::optional<std::string> workflow = std::nullopt,
                    std::optional<std::string> run = std::nullopt);
    // Whether a line with this cause may be written now, for a caller that
    // writes it itself (with the permit's note).
    LogPermit permit(const LineCause& cause) { return throttle_.permit(cause); }
    LineRate lineRate() const { return throttle_.rate(); }
    void setLineRate(LineRate rate) { throttle_.setRate(rate); }

private:
    mutable std::mutex lock;
    std::vector<std::shared_ptr<LogSink>> sinks;
    LogLevel minimumLevel_ = LogLevel::info;
    const std::shared_ptr<UnifiedLog> unified_;
    const int echoDescriptor_ = 2;
    LogThrottle throttle_;
};

// The name this process logs under (the short program name).
const std::string& currentProcessName();

// Text that a user other than root chooses (a dialog's, button's or run's
// identifier, a user name from a hello, an agent's message), as a line of
// the log carries it: its first `characters` characters, then a mark
// saying how many were left out. Every such text in a line goes through
// this, so that no user can make one line long.
inline constexpr std::size_t longestPeerText = 4096;  // messages
inline constexpr std::size_t longestPeerName = 256;   // identifiers, names
std::string cutPeerText(std::string text, std::size_t characters = longestPeerText);

// Shorthands for Log::shared().log(level, …).
void logDebug(LogCategory category, std::string message,
              std::optional<std::string> workflow = std::nullopt,
              std::optional<std::string> run = std::nullopt);
void logInfo(LogCategory category, std::string message,
             std::optional<std::string> workflow = std::nullopt,
             std::optional<std::string> run = std::nullopt);
void logNotice(LogCategory category, std::string message,
               std::optional<std::string> workflow = std::nullopt,
               std::optional<std::string> run = std::nullopt);
void logError(LogCategory category, std::string message,
              std::optional<std::string> workflow = std::nullopt,
              std::optional<std::string> run = std::nullopt);

}  // namespace tallowick
