#pragma once

// JSON text to Value and back. Parsing keeps document order, lets the last of
// duplicate keys win at the first one's position, refuses nesting deeper than
// Value::maxDepth, and keeps number kinds honest: integers stay integers,
// "30.0" and "1e3" are reals, and an integer outside the Int64 range becomes
// a value that reads as a real but never as an integer.
//
// Printing writes a Date as its number of seconds since 2001 and bytes as
// base64 text.

#include "TallowickKit/Model/Value.hpp"

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace tallowick {

// Throws ValueFormatError ("Invalid JSON: ...") for text that is not JSON,
// and ValueSizeError once the values read would hold more than
// `maxValueBytes` of memory: a short text can stand for a large tree ("[0,0,"
// takes about 40 bytes of values for every 2 bytes of text), so a reader of
// untrusted text gives it a bound in proportion to what it was sent.
Value parseJSON(std::string_view text, std::size_t maxValueBytes = std::numeric_limits<std::size_t>::max());

struct JSONStyle {
    // Spaces per level; negative prints compactly on one line.
    int indent = -1;
    // Replace ill-formed UTF-8 with U+FFFD instead of failing (logs, CLI).
    bool replaceInvalidUTF8 = false;
};

// Throws ValueFormatError for ill-formed UTF-8 (unless replaced) and for
// nesting deeper than Value::maxDepth.
std::string toJSON(const Value& value, JSONStyle style = {});

}  // namespace tallowick
