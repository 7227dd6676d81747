#pragma once

// JSON output of the command-line tool: pretty-printed, keys sorted, dates as
// ISO-8601 text in UTC to the second. Records are written to a Value with
// their own writers first, e.g.
//     printJSON(writeList(issues, writeConfigIssue), std::cout);

#include "TallowickKit/Model/Value.hpp"

#include <iosfwd>
#include <optional>
#include <string>

namespace tallowick::cli {

// The text printJSON writes, without its line feed; nothing when the value
// cannot be written as JSON.
std::optional<std::string> formatJSON(const Value& value);

// Writes the text and a line feed; when the value cannot be written, writes
// nothing and returns normally.
void printJSON(const Value& value, std::ostream& out);

// "2026-01-05T09:00:00Z": whole seconds, rounded down.
std::string iso8601(Date date);

} // namespace tallowick::cli
