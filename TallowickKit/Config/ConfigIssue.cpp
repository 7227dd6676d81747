/*
 * Maps the two severities to and from their exact text, renders an issue as one line, reads and
 * writes the keyed coded form, and hashes the same three fields that equality compares.
 */
#include "TallowickKit/Config/ConfigIssue.hpp"

#include "TallowickKit/Model/HashCombine.hpp"

namespace tallowick {

std::string_view rawValue(ConfigIssue::Severity severity)
{
    // Every severity other than error maps to "warning"; the enum has only these two.
    return severity == ConfigIssue::Severity::error ? "error" : "warning";
}

std::optional<ConfigIssue::Severity> configIssueSeverityFromRawValue(std::string_view text)
{
    if (text == "error")
        return ConfigIssue::Severity::error;
    if (text == "warning")
        return ConfigIssue::Severity::warning;
    return std::nullopt;
}

std::string ConfigIssue::description() const
{
    std::string text = "[";
    // For a warning at "Dialog.d" with message "x", this builds "[warning] Dialog.d: x".
    text.append(rawValue(severity)).append("] ").append(location).append(": ").append(message);
    return text;
}

ConfigIssue readConfigIssue(const Reader& reader)
{
    KeyedReader in = reader.keyed();
    ConfigIssue issue;
    // The severity is read and checked before location and message are read.
    std::string severity = in.string("severity");
    std::optional<ConfigIssue::Severity> parsed = configIssueSeverityFromRawValue(severity);
    if (!parsed)
        in.fail("severity", "Unknown severity '" + severity + "'");
    issue.severity = *parsed;
    issue.location = in.string("location");
    issue.message = in.string("message");
    return issue;
}

Value writeConfigIssue(const ConfigIssue& issue)
{
    KeyedWriter out;
    // The same key names readConfigIssue expects, with severity in the text rawValue gives.
    out.set("severity", Value(rawValue(issue.severity)));
    out.set("location", Value(issue.location));
    out.set("message", Value(issue.message));
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::ConfigIssue>::operator()(const tallowick::ConfigIssue& issue) const noexcept
{
    // The hash uses the fields operator== compares, so equal issues always hash alike.
    return tallowick::hashing::of(issue.severity, issue.location, issue.message);
}
