#pragma once

// The system-wide settings of a configuration, with their defaults; a
// default-constructed Settings is what the daemon runs on when no source
// has any.

#include "TallowickKit/Logging/LogLevel.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <cstdint>
#include <string>

namespace tallowick {

struct Settings {
    LogLevel logLevel = LogLevel::info;
    std::int64_t loginGracePeriodSeconds = 60;
    // Counted from queueing: how long a run waits for a busy agent before it
    // is presented anyway.
    std::int64_t presentationDeferralMaxMinutes = 60;
    bool respectFocusAndPresenting = true;
    // Age after which cached media that no dialog needs is purged.
    std::int64_t statusRetentionDays = 90;
    std::string jamfBinaryPath = "/usr/local/bin/jamf";
    bool loginWindowNoticesEnabled = true;
    // Units of 1,000,000 bytes per downloaded media file.
    std::int64_t maxMediaSizeMB = 500;

    bool operator==(const Settings&) const = default;
};

// The document keys readSettings reads.
extern const RecordKeys settingsKeys;
// Every key optional; a log level must be one of the four raw texts exactly.
Settings readSettings(const Reader& in);
// All eight keys, always.
Value writeSettings(const Settings& settings);

}  // namespace tallowick

template <>
struct std::hash<tallowick::Settings> {
    std::size_t operator()(const tallowick::Settings& value) const noexcept;
};
