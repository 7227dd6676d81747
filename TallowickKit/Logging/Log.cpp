/*
 * Turns log events into one-line text and sends them to their destinations. Log::log stamps an
 * event with the current time and the process name and hands it to record, which writes it to the
 * unified log whatever the level. If the level is at or above the minimum, record then writes it
 * to each sink and to the echo descriptor. The journal writer loads libsystemd on first use and
 * stays silent without it. logLimited asks the throttle first, so a refused line reaches no
 * destination. Every exception is swallowed and errno is restored, so logging never disturbs its
 * caller.
 */
#include "TallowickKit/Logging/Log.hpp"

#include "TallowickKit/Model/TextCase.hpp"

#include "TallowickKit/System/Identity.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tallowick {

namespace {

constexpr std::string_view lineBreakMark = " \u23CE ";

// Appends `text` with every line break (LF, CR or CRLF) shown as " ⏎ ".
void appendOnOneLine(std::string& out, std::string_view text)
{
    size_t start = 0;
    for (;;) {
        // CR and LF are searched together; a CR directly followed by LF is skipped as one break
        // below, so "a\r\nb" gives "a ⏎ b" while "a\n\rb" gives two marks.
        const size_t at = text.find_first_of("\r\n", start);
        if (at == std::string_view::npos) {
            out.append(text.substr(start));
            return;
        }
        out.append(text.substr(start, at - start));
        out += lineBreakMark;
        start = at + 1;
        if (text[at] == '\r' && start < text.size() && text[start] == '\n') {
            ++start;
        }
    }
}

// Appends `value` as exactly `width` decimal digits (value is not negative).
void appendDigits(std::string& out, long long value, int width)
{
    // Digits are filled from the right, so a value wider than `width` loses its high digits: 123
    // at width 2 gives "23". The callers here pass widths of at most 4.
    char digits[20];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<size_t>(width));
}

// "2026-03-01T09:15:02.123+01:00" in the process's current time zone.
void appendLocalTimestamp(std::string& out, Date date)
{
    double unixSeconds = date.unixTime();
    // Far beyond any real clock; keeps the millisecond count inside 64 bits.
    if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) > 1e14) {
        unixSeconds = 0;
    }
    const auto totalMillis = static_cast<long long>(std::llround(unixSeconds * 1000.0));
    long long seconds = totalMillis / 1000;
    long long millis = totalMillis % 1000;
    // Integer division truncates toward zero, so -1.5 s gives totalMillis -1500, seconds -1 and
    // millis -500; this step turns that into seconds -2 and millis 500.
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    const auto time = static_cast<time_t>(seconds);
    std::tm local{};
    // If the local conversion fails, UTC is used and the offset forced to zero, so the stamp ends
    // in "Z".
    if (localtime_r(&time, &local) == nullptr) {
        gmtime_r(&time, &local);
        local.tm_gmtoff = 0;
    }
    const long long year = local.tm_year + 1900LL;
    // appendDigits takes only non-negative values of a fixed width, so a negative or five-digit
    // year is printed in full by snprintf instead.
    if (year < 0 || year > 9999) {
        char buffer[32];
        const int n = std::snprintf(buffer, sizeof buffer, "%04lld", year);
        out.append(buffer, static_cast<size_t>(n));
    } else {
        appendDigits(out, year, 4);
    }
    out += '-';
    appendDigits(out, local.tm_mon + 1, 2);
    out += '-';
    appendDigits(out, local.tm_mday, 2);
    out += 'T';
    appendDigits(out, local.tm_hour, 2);
    out += ':';
    appendDigits(out, local.tm_min, 2);
    out += ':';
    appendDigits(out, local.tm_sec, 2);
    out += '.';
    appendDigits(out, millis, 3);
    const long offset = local.tm_gmtoff;
    if (offset == 0) {
        out += 'Z';
        return;
    }
    const long magnitude = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    // Hours and minutes of the offset, e.g. 19800 s gives "+05:30". The % 100 keeps the hours to
    // two digits.
    appendDigits(out, magnitude / 3600 % 100, 2);
    out += ':';
    appendDigits(out, magnitude % 3600 / 60, 2);
}

// Every name is six characters wide, so the category column lines up.
std::string_view paddedLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::debug: return "DEBUG ";
    case LogLevel::info: return "INFO  ";
    case LogLevel::notice: return "NOTICE";
    case LogLevel::error: return "ERROR ";
    }
    return "INFO  ";
}

// Syslog severities as the journal's PRIORITY field takes them: debug 7, info 6, notice 5, error
// 3.
int journalPriority(LogLevel level)
{
    switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::notice: return 5;
    case LogLevel::error: return 3;
    }
    return 6;
}

// Keeps writing after partial writes and retries when a signal interrupts. Any other error drops
// the rest of the line without a word, as logging must not fail.
void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

std::string_view rawValue(LogCategory category)
{
    switch (category) {
    case LogCategory::daemon: return "daemon";
    case LogCategory::agent: return "agent";
    case LogCategory::cli: return "cli";
    case LogCategory::engine: return "engine";
    case LogCategory::trigger: return "trigger";
    case LogCategory::media: return "media";
    case LogCategory::xpc: return "xpc";
    case LogCategory::action: return "action";
    case LogCategory::config: return "config";
    case LogCategory::ui: return "ui";
    }
    // Reached only for a value outside the declared enumerators.
    return "daemon";
}

std::optional<LogCategory> logCategoryFromRawValue(std::string_view text)
{
    for (LogCategory category : allLogCategories) {
        if (rawValue(category) == text) {
            return category;
        }
    }
    return std::nullopt;
}

std::string LogEvent::formatted() const
{
    std::string line;
    // 64 bytes cover the timestamp, level, category and separators, so most lines need no further
    // allocation.
    line.reserve(64 + process.size() + message.size());
    appendFormatted(line);
    return line;
}

void LogEvent::appendFormatted(std::string& line) const
{
    appendLocalTimestamp(line, date);
    line += ' ';
    line += paddedLevelName(level);
    line += " [";
    line += rawValue(category);
    line += "] ";
    appendOnOneLine(line, process);
    if (workflowID) {
        line += " wf=";
        appendOnOneLine(line, *workflowID);
    }
    if (runID) {
        line += " run=";
        // Only the first 8 code points of the run ID are shown, e.g. "0F3C9A7E".
        appendOnOneLine(line, firstCodePoints(*runID, 8));
    }
    line += ' ';
    appendOnOneLine(line, message);
}

std::string LogEvent::unifiedText() const
{
    std::string text;
    if (workflowID) {
        text += "wf=";
        text += *workflowID;
    }
    if (runID) {
        if (!text.empty()) {
            text += ' ';
        }
        text += "run=";
        text += firstCodePoints(*runID, 8);
    }
    if (!text.empty()) {
        text += ' ';
    }
    text += message;
    return text;
}

namespace {

using JournalSend = int (*)(const char* format, ...);

// libsystemd's sd_journal_send, opened on the first journal line: a program
// that never logs (the command-line tool, mostly) never pays for loading
// libsystemd and the libraries it pulls in. A process that links it already
// (sd-login in the daemon and the agent) gets the copy it has. None when
// the library cannot be had.
JournalSend journalSend()
{
    // The static is initialised once, even with several threads logging at once, and a failed load
    // stays null, so it is not tried again. The library handle is never closed, so the function
    // pointer stays valid.
    static const JournalSend send = [] () -> JournalSend {
        void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return nullptr;
        }
        return reinterpret_cast<JournalSend>(::dlsym(library, "sd_journal_send"));
    }();
    return send;
}

}  // namespace

void JournalLog::write(const LogEvent& event, const std::string& text)
{
    JournalSend send = journalSend();
    if (send == nullptr) {
        return;
    }
    // Without journald this answers a negative errno, which nobody needs.
    (void)send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", journalPriority(event.level), "SYSLOG_IDENTIFIER=%s",
               event.process.c_str(), "TALLOWICK_SUBSYSTEM=%.*s", static_cast<int>(Identity::logSubsystem.size()),
               Identity::logSubsystem.data(), "TALLOWICK_CATEGORY=%.*s",
               static_cast<int>(rawValue(event.category).size()), rawValue(event.category).data(), nullptr);
}

Log& Log::shared()
{
    // Never destroyed: threads may still log while the process exits.
    static Log* const instance = new Log();
    return *instance;
}

Log::Log(std::shared_ptr<UnifiedLog> unified, int echoDescriptor)
    : unified_(std::move(unified)), echoDescriptor_(echoDescriptor)
{
}

std::string cutPeerText(std::string text, std::size_t characters)
{
    // A character takes at most four bytes: a text this short is whole.
    if (text.size() <= characters)
        return text;
    // firstCodePoints gives a prefix of at most `characters` code points. If that covers the whole
    // text, nothing is cut.
    const std::size_t kept = firstCodePoints(text, characters).size();
    if (kept == text.size())
        return text;
    const std::size_t leftOut = countCodePoints(std::string_view(text).substr(kept));
    text.resize(kept);
    // Example: a 5000-character text cut at 4096 gets " … (904 characters left out)". The result
    // is longer than the limit by this mark.
    text += " \u2026 (" + std::to_string(leftOut) + " characters left out)";
    return text;
}

LogLevel Log::minimumLevel() const
{
    std::lock_guard guard(lock);
    return minimumLevel_;
}

void Log::setMinimumLevel(LogLevel level)
{
    std::lock_guard guard(lock);
    minimumLevel_ = level;
}

void Log::addSink(std::shared_ptr<LogSink> sink)
{
    if (!sink) {
        return;
    }
    std::lock_guard guard(lock);
    sinks.push_back(std::move(sink));
}

void Log::log(LogLevel level, LogCategory category, std::string message, std::optional<std::string> workflow,
              std::optional<std::string> run)
{
    try {
        LogEvent event{Date::fromTimePoint(std::chrono::system_clock::now()), level, category, std::move(message), std::move(workflow),
                       std::move(run), currentProcessName()};
        record(event, true);
    } catch (...) {
        // Logging must not fail its caller, not even when memory runs out.
    }
}

bool Log::logLimited(const LineCause& cause, LogLevel level, LogCategory category, std::string message,
                     std::optional<std::string> workflow, std::optional<std::string> run)
{
    // The throttle decides before anything else, so a refused line reaches no destination, not
    // even the unified log.
    const LogPermit permit = throttle_.permit(cause);
    if (!permit)
        return false;
    try {
        message += permit.note();
    } catch (...) {
        // The line goes as it is.
    }
    log(level, category, std::move(message), std::move(workflow), std::move(run));
    return true;
}

void Log::record(const LogEvent& event, bool unified)
{
    // A caller may log between a failing call and reading errno.
    const int savedErrno = errno;
    try {
        // The unified log gets every event whatever the minimum level. Its failure is caught
        // separately so the sinks still run.
        if (unified && unified_) {
            try {
                unified_->write(event, event.unifiedText());
            } catch (...) {
                // The sinks still get their copy.
            }
        }
        LogLevel minimum;
        std::vector<std::shared_ptr<LogSink>> destinations;
        {
            std::lock_guard guard(lock);
            minimum = minimumLevel_;
            destinations = sinks;
        }
        const bool echo = echoToStderr.load(std::memory_order_relaxed);
        if (event.level >= minimum) {
            for (const auto& sink : destinations) {
                try {
                    sink->write(event);
                } catch (...) {
                    // A sink's failure stays inside the sink.
                }
            }
            if (echo) {
                // The echo line is formatted apart from the sinks' and gets its line feed before
                // one writeAll call.
                std::string line = event.formatted();
                line += '\n';
                writeAll(echoDescriptor_, line);
            }
        }
    } catch (...) {
        // Logging must not fail its caller.
    }
    // Restored on every path, exceptions included, so a caller can read errno after logging.
    errno = savedErrno;
}

const std::string& currentProcessName()
{
    // glibc's short program name, read once on first call; later changes to it are not seen.
    static const std::string name = program_invocation_short_name;
    return name;
}

// These shorthands always go to the shared logger, with its unified log, sinks and minimum level.
void logDebug(LogCategory category, std::string message, std::optional<std::string> workflow,
              std::optional<std::string> run)
{
    Log::shared().log(LogLevel::debug, category, std::move(message), std::move(workflow), std::move(run));
}

void logInfo(LogCategory category, std::string message, std::optional<std::string> workflow,
             std::optional<std::string> run)
{
    Log::shared().log(LogLevel::info, category, std::move(message), std::move(workflow), std::move(run));
}

void logNotice(LogCategory category, std::string message, std::optional<std::string> workflow,
               std::optional<std::string> run)
{
    Log::shared().log(LogLevel::notice, category, std::move(message), std::move(workflow), std::move(run));
}

void logError(LogCategory category, std::string message, std::optional<std::string> workflow,
              std::optional<std::string> run)
{
    Log::shared().log(LogLevel::error, category, std::move(message), std::move(workflow), std::move(run));
}

}  // namespace tallowick
