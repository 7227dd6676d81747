#include "tallowick_cli/PrintJSON.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <ostream>

namespace tallowick::cli {
namespace {

// The printable form: maps with sorted keys, dates as text. Depth is bounded
// by the value tree's own limit, which the printer enforces as well.
Value printable(const Value& value, int depth) {
    if (depth > Value::maxDepth)
        throw ValueFormatError("Nesting too deep", "");
    switch (value.kind()) {
    case Value::Kind::date:
        return Value(iso8601(*value.getDate()));
    case Value::Kind::array: {
        ValueArray out;
        for (const Value& element : *value.getArray())
            out.push_back(printable(element, depth + 1));
        return Value(std::move(out));
    }
    case Value::Kind::map: {
        std::vector<const ValueMap::Entry*> entries;
        for (const ValueMap::Entry& entry : *value.getMap())
            entries.push_back(&entry);
        // Byte order of UTF-8 is code-point order.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const auto* a, const auto* b) { return a->key < b->key; });
        ValueMap out;
        for (const ValueMap::Entry* entry : entries)
            out.appendNew(entry->key, printable(entry->value, depth + 1));
        return Value(std::move(out));
    }
    default:
        return value;
    }
}

} // namespace

std::string iso8601(Date date) {
    double seconds = std::floor(date.unixTime());
    // Out of range of any calendar year we can print: clamp rather than wrap.
    seconds = std::clamp(seconds, -62135596800.0, 253402300799.0);
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(text, length);
}

std::optional<std::string> formatJSON(const Value& value) {
    try {
        return toJSON(printable(value, 0), JSONStyle{.indent = 2, .replaceInvalidUTF8 = true});
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void printJSON(const Value& value, std::ostream& out) {
    if (std::optional<std::string> text = formatJSON(value))
        out << *text << '\n';
}

} // namespace tallowick::cli
