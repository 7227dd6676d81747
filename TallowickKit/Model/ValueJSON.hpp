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

#include <string>
#include <string_view>

namespace tallowick {

// Throws ValueFormatError ("Invalid JSON: ...") for text that is not JSON.
Value parseJSON(std::string_view text);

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
