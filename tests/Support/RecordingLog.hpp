#pragma once

// A private logger for tests: nothing reaches the journal or standard
// error, every event at or above debug is kept and can be read back as
// "LEVEL message" lines.

#include "TallowickKit/Logging/Log.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tallowick::testing {

class RecordingLog {
public:
    RecordingLog() : log_(std::make_shared<Silent>(), -1), sink_(std::make_shared<Sink>())
    {
        log_.setMinimumLevel(LogLevel::debug);
        log_.addSink(sink_);
    }

    Log& log() { return log_; }

    std::vector<LogEvent> events() const { return sink_->snapshot(); }
    // "INFO Running script 'x' as root", level in capitals.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const LogEvent& event : events()) {
            std::string level(rawValue(event.level));
            std::transform(level.begin(), level.end(), level.begin(), [](char c) { return static_cast<char>(c - 32 * (c >= 'a' && c <= 'z')); });
            out.push_back(level + " " + event.message);
        }
        return out;
    }
    bool contains(const std::string& line) const
    {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::string joined() const
    {
        std::string text;
        for (const std::string& line : lines())
            text += line + "\n";
        return text;
    }

private:
    class Silent final : public UnifiedLog {
    public:
        void write(const LogEvent&, const std::string&) override {}
    };
    class Sink final : public LogSink {
    public:
        void write(const LogEvent& event) override
        {
            std::lock_guard guard(lock_);
            events_.push_back(event);
        }
        std::vector<LogEvent> snapshot() const
        {
            std::lock_guard guard(lock_);
            return events_;
        }

    private:
        mutable std::mutex lock_;
        std::vector<LogEvent> events_;
    };

    Log log_;
    std::shared_ptr<Sink> sink_;
};

} // namespace tallowick::testing
