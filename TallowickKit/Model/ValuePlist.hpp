#pragma once

// Property lists (XML and binary) to Value and back, through libplist.
//
// libplist reads more than it should and returns wrong values silently, so
// the bytes are checked before it sees them: an XML <integer> must hold a
// whole number that fits in 64 bits ("12abc" is refused, not read as 12),
// a <real> a finite number, a <date> the "yyyy-MM-ddTHH:mm:ssZ" form, and
// nesting stays within Value::maxDepth. In both forms a text or key holding
// NUL or ill-formed UTF-8 (or UTF-16, in binary files) is refused, and so is
// a binary integer beyond 64 bits. Dates outside libplist's range
// (1932-12-13 to 2069-01-19) are refused when read and when written, never
// moved; they are kept to the microsecond. Property lists have no null:
// writing a null fails.

#include "TallowickKit/Model/Value.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tallowick {

enum class PlistFormat { xml, binary };

// The largest property list read or written, far below libplist's 32-bit lengths.
inline constexpr std::size_t maxPlistBytes = 64u * 1024 * 1024;
// Binary files can share objects; this bounds what sharing may expand to: a
// file may stand for as many elements as it has bytes (without sharing each
// element costs at least the byte of its reference, so no file that shares
// nothing is refused), and a small file for at most maxPlistElements.
inline constexpr std::uint64_t maxPlistElements = 1'000'000;
constexpr std::uint64_t maxPlistElementsIn(std::size_t bytes)
{
    return bytes > maxPlistElements ? bytes : maxPlistElements;
}

// Reads an XML or binary property list; throws ValueFormatError when the
// bytes are not one or hold a value that cannot be represented faithfully.
Value parsePlist(std::string_view bytes);

// Throws ValueFormatError for a null, a text or key holding NUL, a date out
// of range or nesting deeper than Value::maxDepth.
std::string toPlist(const Value& value, PlistFormat format);

}  // namespace tallowick
