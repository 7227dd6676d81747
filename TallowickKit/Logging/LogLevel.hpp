#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tallowick {

// The severity of a log event and the logger's minimum level. The enumerators
// are declared in rank order, so the built-in comparisons order them
// debug < info < notice < error.
enum class LogLevel { debug, info, notice, error };

inline constexpr std::array<LogLevel, 4> allLogLevels = {
    LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::error};

// The raw text of a level, as documents and the wire write it.
constexpr std::string_view rawValue(LogLevel level)
{
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    }
    return "info";
}

// The level whose raw text is exactly `text` (case included), or none.
constexpr std::optional<LogLevel> logLevelFromRawValue(std::string_view text)
{
    for (LogLevel level : allLogLevels) {
        if (rawValue(level) == text) {
            return level;
        }
    }
    return std::nullopt;
}

}  // namespace tallowick
