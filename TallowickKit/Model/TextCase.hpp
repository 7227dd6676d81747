#pragma once

// The Unicode rules documents are read with: case folding, white space and
// counting characters. They follow ICU's answers; text that is all ASCII
// (nearly every identifier, key and type name) takes a shortcut that gives
// the same answer without converting the text, so ICU is reached only for
// text that needs it.

#include <cstddef>
#include <string>
#include <string_view>

namespace tallowick {

/// Full Unicode lower-casing of the whole text with the root locale, nothing
/// trimmed: "OpenUrl" gives "openurl" and the Kelvin sign folds to "k". Every
/// case-insensitive name in documents is matched through this one function.
std::string lowercased(std::string_view text);

/// lowercased(text) == lowercased(name) for an ASCII `name` (the raw names of
/// enumerations and other built-in spellings), without building either side
/// when the text is ASCII too.
bool foldedEquals(std::string_view text, std::string_view name);

/// Spaces and tabs removed at both ends, line breaks kept: the trim of
/// interval, colour and media shorthand texts.
std::string_view trimSpacesAndTabs(std::string_view text);

/// Full Unicode upper-casing with the root locale ("ß" gives "SS").
std::string uppercased(std::string_view text);

/// True when every byte is below 0x80.
bool isASCII(std::string_view text);

/// Unicode White_Space (line breaks, NEL and no-break spaces included).
bool isWhiteSpace(char32_t c);

/// Empty, or nothing but Unicode white space. Bytes that are not
/// well-formed UTF-8 count as content.
bool isBlank(std::string_view text);

/// The text with every Unicode white-space character removed; bytes that
/// are not well-formed UTF-8 are kept.
std::string withoutWhiteSpace(std::string_view text);

/// The first n code points of a UTF-8 text (the whole text when shorter);
/// an ill-formed byte counts as one.
std::string_view firstCodePoints(std::string_view text, std::size_t n);

/// The number of code points of a UTF-8 text; an ill-formed byte counts as
/// one.
std::size_t countCodePoints(std::string_view text);

} // namespace tallowick
