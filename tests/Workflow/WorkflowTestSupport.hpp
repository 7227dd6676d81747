#pragma once

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallowick::workflowtest {

// A point in time from its ISO-8601 text ("2026-01-05T09:00:00Z").
inline Date at(const std::string& text)
{
    std::optional<Date> date = FlexibleDate::parse(text);
    if (!date)
        throw std::invalid_argument("not a date: " + text);
    return *date;
}

// The moment the tests take as now.
inline const Date now = at("2026-01-05T09:00:00Z");

// The keys of a map value, in order.
inline std::vector<std::string> keysOf(const Value& map)
{
    std::vector<std::string> keys;
    for (const auto& entry : *map.getMap())
        keys.push_back(entry.key);
    return keys;
}

// A whole file's bytes ("" when it cannot be read).
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A dialog read from its document form, as configurations give it.
inline Dialog dialogFrom(const std::string& json)
{
    const Value root = parseJSON(json);
    return readDialog(Reader(root));
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tallowick-wf-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Records what reaches the shared logger's sinks from the moment it is made.
class LogRecorder {
public:
    LogRecorder() : start_(sink().count()) {}

    // Messages logged since this recorder was made.
    std::vector<std::string> messages() const { return sink().since(start_); }
    std::size_t count(const std::string& message) const
    {
        std::vector<std::string> all = messages();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
    }

private:
    class Sink final : public LogSink {
    public:
        void write(const LogEvent& event) override
        {
            std::lock_guard guard(lock_);
            messages_.push_back(event.message);
        }
        std::size_t count()
        {
            std::lock_guard guard(lock_);
            return messages_.size();
        }
        std::vector<std::string> since(std::size_t start)
        {
            std::lock_guard guard(lock_);
            return {messages_.begin() + static_cast<std::ptrdiff_t>(start), messages_.end()};
        }

    private:
        std::mutex lock_;
        std::vector<std::string> messages_;
    };

    // Sinks cannot be removed from the shared logger, so one is added once.
    static Sink& sink()
    {
        static std::shared_ptr<Sink> shared = [] {
            auto made = std::make_shared<Sink>();
            Log::shared().addSink(made);
            return made;
        }();
        return *shared;
    }

    std::size_t start_;
};

}  // namespace tallowick::workflowtest
