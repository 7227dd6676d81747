/*
 * Maps Settings to and from a keyed record. Reading starts from a default-constructed Settings and
 * overwrites only the keys present. Writing always emits all eight keys in the order of
 * settingsKeyNames, so a written record reads back to an equal value.
 */
#include "TallowickKit/Model/Settings.hpp"

#include "TallowickKit/Model/HashCombine.hpp"

namespace tallowick {

constexpr std::string_view settingsKeyNames[] = {"LogLevel", "LoginGracePeriodSeconds",
    "PresentationDeferralMaxMinutes", "RespectFocusAndPresenting", "StatusRetentionDays", "JamfBinaryPath",
    "LoginWindowNoticesEnabled", "MaxMediaSizeMB"};
// The names here are the keys readSettings may find, handed to keyed() so the record is checked
// against them.
constinit const RecordKeys settingsKeys{"Settings", settingsKeyNames};

Settings readSettings(const Reader& reader)
{
    KeyedReader in = reader.keyed(settingsKeys);
    Settings settings;
    // Each value_or reads the field's own default from the freshly constructed settings, so a
    // missing key leaves that default in place and an empty record gives exactly Settings{}.
    settings.logLevel =
        in.readIfPresent("LogLevel", [](const Reader& value) { return readExactRawValue(value, allLogLevels, "log level"); })
            .value_or(settings.logLevel);
    settings.loginGracePeriodSeconds =
        in.integerIfPresent("LoginGracePeriodSeconds").value_or(settings.loginGracePeriodSeconds);
    settings.presentationDeferralMaxMinutes =
        in.integerIfPresent("PresentationDeferralMaxMinutes").value_or(settings.presentationDeferralMaxMinutes);
    settings.statusRetentionDays = in.integerIfPresent("StatusRetentionDays").value_or(settings.statusRetentionDays);
    // Integers are taken as written; no range check is applied here, so zero or negative counts
    // pass through to the settings.
    settings.maxMediaSizeMB = in.integerIfPresent("MaxMediaSizeMB").value_or(settings.maxMediaSizeMB);
    settings.respectFocusAndPresenting =
        in.booleanIfPresent("RespectFocusAndPresenting").value_or(settings.respectFocusAndPresenting);
    settings.loginWindowNoticesEnabled =
        in.booleanIfPresent("LoginWindowNoticesEnabled").value_or(settings.loginWindowNoticesEnabled);
    settings.jamfBinaryPath = in.stringIfPresent("JamfBinaryPath").value_or(settings.jamfBinaryPath);
    return settings;
}

Value writeSettings(const Settings& settings)
{
    KeyedWriter out;
    out.set("LogLevel", Value(rawValue(settings.logLevel)));
    out.set("LoginGracePeriodSeconds", Value(settings.loginGracePeriodSeconds));
    out.set("PresentationDeferralMaxMinutes", Value(settings.presentationDeferralMaxMinutes));
    out.set("RespectFocusAndPresenting", Value(settings.respectFocusAndPresenting));
    out.set("StatusRetentionDays", Value(settings.statusRetentionDays));
    out.set("JamfBinaryPath", Value(settings.jamfBinaryPath));
    out.set("LoginWindowNoticesEnabled", Value(settings.loginWindowNoticesEnabled));
    out.set("MaxMediaSizeMB", Value(settings.maxMediaSizeMB));
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::Settings>::operator()(const tallowick::Settings& s) const noexcept
{
    // Covers the same eight fields that operator== compares, so equal settings hash alike.
    return tallowick::hashing::of(s.logLevel, s.loginGracePeriodSeconds, s.presentationDeferralMaxMinutes,
                                  s.respectFocusAndPresenting, s.statusRetentionDays, s.jamfBinaryPath,
                                  s.loginWindowNoticesEnabled, s.maxMediaSizeMB);
}
