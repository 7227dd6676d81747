#pragma once

// The one encoding of every payload that crosses a connection: the compact
// JSON text of one message, with dates as seconds since 2001-01-01T00:00:00Z.
//
//   DaemonRequest --writeMessage--> Value --toJSON--> bytes
//   bytes --parseJSON--> Value --readMessage--> DaemonRequest
//
// Enumerations with payloads are a map with exactly one member named after
// the case, whose value is a map of the case's labelled values (or "_0" for
// one unlabelled value): {"status":{}}, {"error":{"code":20,"message":"…"}}.
// Readers are strict: integers must fit their field, flags are true/false
// and texts are strings; nothing converts.

#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tallowick {

// A payload that does not read as the expected message. what() is the
// reader's description ("Invalid number of keys found, expected one.",
// "hello._0.uid: Number -1 does not fit in UInt32", "Invalid JSON: …"),
// always valid UTF-8: bytes of the payload it quotes that are not UTF-8
// appear as \xFF escapes, so the description can travel in a reply.
class PayloadError : public Error {
public:
    using Error::Error;
};

// The case a payload names, and the map of its values.
struct EnumerationCase {
    std::size_t index;
    KeyedReader payload;
};

struct XPCCodec {
    XPCCodec() = delete;

    // The bytes of a message; empty when it cannot be written (ill-formed
    // UTF-8, say). Never fails: senders send what they get, and every
    // receiver rejects the empty payload as invalid JSON.
    template <class Message>
    static std::string encode(const Message& message) {
        return encodeWith([&message] { return writeMessage(message); }, InvalidText::fails);
    }

    // The same, with every ill-formed UTF-8 sequence in a text written as
    // U+FFFD: for replies, which must always read. Empty only for a message
    // nested too deep to write.
    template <class Message>
    static std::string encodeRepairingText(const Message& message) {
        return encodeWith([&message] { return writeMessage(message); }, InvalidText::repaired);
    }

    // The message the bytes hold; throws PayloadError. Nothing is returned in
    // part. A reader of a peer it does not trust bounds the memory the
    // payload's values may take (parseJSON's `maxValueBytes`).
    template <class Message>
    static Message decode(std::string_view bytes,
                          std::size_t maxValueBytes = std::numeric_limits<std::size_t>::max()) {
        const Value root = parsePayload(bytes, maxValueBytes);
        try {
            return readMessage(Reader(root), std::type_identity<Message>{});
        } catch (...) {
            rethrowAsPayloadError();
        }
    }

    // The same, giving the payload's text up once its values are read, so
    // the text and the message never exist side by side.
    template <class Message>
    static Message decodeConsuming(std::string bytes,
                                   std::size_t maxValueBytes = std::numeric_limits<std::size_t>::max()) {
        Value root = parsePayload(bytes, maxValueBytes);
        std::string().swap(bytes);
        try {
            return readMessage(Reader(root), std::type_identity<Message>{});
        } catch (...) {
            rethrowAsPayloadError();
        }
    }

    // Dates: a number of seconds since 2001 on writing. On reading a number,
    // or a text that FlexibleDate accepts; other text fails with "Invalid
    // date <text>", other kinds with a type mismatch.
    static Value encodeDate(Date date);
    static Date decodeDate(const Reader& in);

    // The enumeration rules. readCase requires a map with exactly one member
    // that names a case (exact spelling; others are ignored) and whose value
    // is a map.
    static EnumerationCase readCase(const Reader& in, std::span<const std::string_view> caseNames);
    static Value writeCase(std::string_view caseName, Value payload = Value(ValueMap{}));

private:
    enum class InvalidText { fails, repaired };
    template <class F>
    static std::string encodeWith(F write, InvalidText invalidText) {
        try {
            return finishEncoding(write(), invalidText);
        } catch (...) {
            return {};
        }
    }
    static std::string finishEncoding(const Value& value, InvalidText invalidText);
    // Throws PayloadError for text that is not JSON.
    static Value parsePayload(std::string_view bytes, std::size_t maxValueBytes);
    [[noreturn]] static void rethrowAsPayloadError();
};

} // namespace tallowick
