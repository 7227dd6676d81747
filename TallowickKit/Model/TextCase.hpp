#pragma once

#include <string>
#include <string_view>

namespace tallowick {

/// Full Unicode lower-casing of the whole text with the root locale, nothing
/// trimmed: "OpenUrl" gives "openurl" and the Kelvin sign folds to "k". Every
/// case-insensitive name in documents is matched through this one function.
std::string lowercased(std::string_view text);

/// Spaces and tabs removed at both ends, line breaks kept: the trim of
/// interval, colour and media shorthand texts.
std::string_view trimSpacesAndTabs(std::string_view text);

/// Full Unicode upper-casing with the root locale ("ß" gives "SS").
std::string uppercased(std::string_view text);

} // namespace tallowick
