/*
 * Turns messages into compact JSON payloads and back, and maps every read failure onto
 * PayloadError. The templates in the header hand encoding to finishEncoding, which sets the UTF-8
 * policy. Decoding goes through parsePayload, with any exception from reading the message
 * rewritten by rethrowAsPayloadError. Message readers and writers use the helpers here for dates
 * and for enumerations, which are written as single-member maps.
 */
#include "TallowickKit/IPC/XPCCodec.hpp"

#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Platform/FileText.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <exception>
#include <optional>

namespace tallowick {

namespace {

// Used when a map names no case or more than one.
constexpr std::string_view keyCountFailure = "Invalid number of keys found, expected one.";

// The reader's text, without the separator it puts after an empty path.
std::string readerDescription(const std::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with(": ")) {
        text.remove_prefix(2);
    }
    return std::string(text);
}

// For example, path "hello._0" and "bad" give "hello._0: bad". An empty path gives just "bad".
std::string atPath(const CodingPath& path, std::string_view description) {
    std::string where = describePath(path);
    return where.empty() ? std::string(description) : where + ": " + std::string(description);
}

} // namespace

std::string XPCCodec::finishEncoding(const Value& value, InvalidText invalidText) {
    // Compact, members in the order written; strict UTF-8 unless repairing
    // (a value that cannot be written makes the whole payload empty).
    JSONStyle style;
    style.replaceInvalidUTF8 = invalidText == InvalidText::repaired;
    return toJSON(value, style);
}

// The reader's description may quote payload bytes, so any that are not UTF-8 are escaped to keep
// the message valid in a reply.
Value XPCCodec::parsePayload(std::string_view bytes, std::size_t maxValueBytes) {
    try {
        return parseJSON(bytes, maxValueBytes);
    } catch (const std::exception& error) {
        throw PayloadError(escapingInvalidUtf8(readerDescription(error)));
    }
}

// This may only be called from inside a catch block, because the bare throw rethrows the exception
// being handled. A PayloadError passes through unchanged. Other standard exceptions are rewrapped,
// and anything else gets a fixed text.
void XPCCodec::rethrowAsPayloadError() {
    try {
        throw;
    } catch (const PayloadError&) {
        throw;
    } catch (const std::exception& error) {
        throw PayloadError(readerDescription(error));
    } catch (...) {
        throw PayloadError("unreadable payload");
    }
}

Value XPCCodec::encodeDate(Date date) {
    return Value(date.secondsSinceReference);
}

// The checks run in order: a native date, then a number read as seconds since the reference date,
// then text parsed by FlexibleDate.
Date XPCCodec::decodeDate(const Reader& in) {
    const Value& value = in.value();
    if (std::optional<Date> date = value.getDate()) {
        return *date;
    }
    if (value.isNumber()) {
        return Date{in.readDouble()};
    }
    if (const std::string* text = value.getText()) {
        if (std::optional<Date> parsed = FlexibleDate::parse(*text)) {
            return *parsed;
        }
        in.fail("Invalid date " + *text);
    }
    in.failTypeMismatch("Date");
}

// Every member is compared with every case name, and other members are ignored. With names
// [status, error], {"status":{},"x":1} matches once, at index 0, while {"status":{},"error":{}}
// matches twice and fails.
EnumerationCase XPCCodec::readCase(const Reader& in, std::span<const std::string_view> caseNames) {
    const KeyedReader members = in.keyed();
    std::optional<std::size_t> found;
    std::size_t matches = 0;
    for (const auto& [name, value] : members.map()) {
        for (std::size_t i = 0; i < caseNames.size(); ++i) {
            if (name == caseNames[i]) {
                found = i;
                ++matches;
            }
        }
    }
    if (matches != 1) {
        throw PayloadError(atPath(in.codingPath(), keyCountFailure));
    }
    // A case without payload still holds a map: null, true or [] fail.
    return EnumerationCase{*found, members.at(caseNames[*found]).keyed()};
}

// The default empty payload gives {"status":{}} for caseName "status".
Value XPCCodec::writeCase(std::string_view caseName, Value payload) {
    ValueMap map;
    map.appendNew(std::string(caseName), std::move(payload));
    return Value(std::move(map));
}

} // namespace tallowick
