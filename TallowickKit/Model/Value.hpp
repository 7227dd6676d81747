#pragma once

// The one value tree of the system. JSON texts and property lists are read
// into a Value (ValueJSON.hpp, ValuePlist.hpp) and written from one; the
// model's readers and writers (Decoding.hpp) see nothing else, so the quirks
// of the parsing libraries are handled once, where bytes become a Value.
//
//   bytes --parseJSON/parsePlist--> Value --readDialog--> Dialog
//   Dialog --writeDialog--> Value --toJSON/toPlist--> bytes
//
// A Value is null, a bool, a signed 64-bit integer, a finite double, UTF-8
// text, bytes, a Date, an array or a map that keeps its insertion order.
// Numbers remember where they came from: a JSON number may stand for a date
// (seconds since 2001), a property-list number never does.

#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Error.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tallowick {

class Value;
struct ValueMapEntry;

using Bytes = std::vector<std::uint8_t>;
using ValueArray = std::vector<Value>;

// A text-keyed map in insertion order. Setting an existing key replaces its
// value in place. Lookups are linear: documents hold small maps.
class ValueMap {
public:
    using Entry = ValueMapEntry;

    ValueMap() = default;
    ValueMap(std::initializer_list<Entry> entries);

    // The value under key, or nullptr.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The entry of key, or nullptr.
    const Entry* findEntry(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    void set(std::string key, Value value);
    bool remove(std::string_view key);
    // Appends without looking for the key; for builders that know it is new.
    void appendNew(std::string key, Value value);
    void reserve(std::size_t count);
    // Removes every entry for which pred(entry) is true; the rest keep their order.
    template <class Predicate>
    void eraseIf(Predicate pred)
    {
        std::erase_if(entries_, pred);
    }

    using iterator = std::vector<ValueMapEntry>::iterator;
    using const_iterator = std::vector<ValueMapEntry>::const_iterator;
    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;
    iterator begin();
    iterator end();

    bool operator==(const ValueMap& other) const;

private:
    std::vector<Entry> entries_;
};

// Raised when bytes cannot become a Value or a Value cannot become bytes.
class ValueFormatError : public Error {
public:
    using Error::Error;
};

// The same, for bytes that nest deeper than Value::maxDepth: a reader can
// name the limit instead of calling the text unreadable.
class ValueNestingError : public ValueFormatError {
public:
    using ValueFormatError::ValueFormatError;
};

// The same, for bytes whose values would take more memory than the reader
// allows.
class ValueSizeError : public ValueFormatError {
public:
    using ValueFormatError::ValueFormatError;
};

class Value {
public:
    enum class Kind : std::uint8_t { null, boolean, integer, real, text, data, date, array, map };
    // Where a value was read from; only a number's origin matters.
    enum class Origin : std::uint8_t { native, json, plist };

    // Deeper nesting is refused by the parsers and the printers, which keeps
    // every recursive reader, writer and destructor far from the stack's end.
    static constexpr int maxDepth = 128;

    Value() = default;
    Value(std::nullptr_t);
    Value(bool value);
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T value);
    Value(double value);  // throws ValueFormatError for NaN and infinities
    Value(std::string value);
    Value(std::string_view value);
    Value(const char* value);
    Value(Bytes value);
    Value(Date value);
    Value(ValueArray value);
    Value(ValueMap value);

    // A JSON integer above INT64_MAX: kept as a double so that it reads as a
    // real number, but reading it as an integer fails as "too big".
    static Value oversizedInteger(double approximate, Origin origin);

    Kind kind() const;
    Origin origin() const { return origin_; }
    void setOrigin(Origin origin) { origin_ = origin; }
    bool isOversizedInteger() const { return oversized_; }

    bool isNull() const { return kind() == Kind::null; }
    bool isNumber() const { return kind() == Kind::integer || kind() == Kind::real; }

    // Typed access: empty/nullptr when the kind differs. No conversions.
    std::optional<bool> getBool() const;
    std::optional<std::int64_t> getInteger() const;
    std::optional<double> getReal() const;  // reals only
    const std::string* getText() const;
    const Bytes* getData() const;
    std::optional<Date> getDate() const;
    const ValueArray* getArray() const;
    ValueArray* getArray();
    const ValueMap* getMap() const;
    ValueMap* getMap();

    // Equal kinds and equal contents; the origin is not compared.
    bool operator==(const Value& other) const;

private:
    template <std::integral T>
    static std::int64_t checkedInteger(T value)
    {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (value > static_cast<T>(std::numeric_limits<std::int64_t>::max()))
                throw ValueFormatError("Integer too big for a value: ", std::to_string(value));
        }
        return static_cast<std::int64_t>(value);
    }

    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, Date, ValueArray, ValueMap>
        storage_;
    Origin origin_ = Origin::native;
    bool oversized_ = false;
};

struct ValueMapEntry {
    std::string key;
    Value value;
    bool operator==(const ValueMapEntry&) const = default;
};

// Defined here, where every alternative of the storage is complete.
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool value) : storage_(value) {}
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
inline Value::Value(T value) : storage_(checkedInteger(value))
{
}
inline Value::Value(std::string value) : storage_(std::move(value)) {}
inline Value::Value(std::string_view value) : storage_(std::string(value)) {}
inline Value::Value(const char* value) : storage_(std::string(value)) {}
inline Value::Value(Bytes value) : storage_(std::move(value)) {}
inline Value::Value(Date value) : storage_(value) {}
inline Value::Value(ValueArray value) : storage_(std::move(value)) {}
inline Value::Value(ValueMap value) : storage_(std::move(value)) {}
inline Value::Kind Value::kind() const { return static_cast<Kind>(storage_.index()); }
inline const std::string* Value::getText() const { return std::get_if<std::string>(&storage_); }
inline const Bytes* Value::getData() const { return std::get_if<Bytes>(&storage_); }
inline const ValueArray* Value::getArray() const { return std::get_if<ValueArray>(&storage_); }
inline ValueArray* Value::getArray() { return std::get_if<ValueArray>(&storage_); }
inline const ValueMap* Value::getMap() const { return std::get_if<ValueMap>(&storage_); }
inline ValueMap* Value::getMap() { return std::get_if<ValueMap>(&storage_); }

inline void ValueMap::reserve(std::size_t count) { entries_.reserve(count); }
inline std::size_t ValueMap::size() const { return entries_.size(); }
inline bool ValueMap::empty() const { return entries_.empty(); }
inline ValueMap::const_iterator ValueMap::begin() const { return entries_.begin(); }
inline ValueMap::const_iterator ValueMap::end() const { return entries_.end(); }
inline ValueMap::iterator ValueMap::begin() { return entries_.begin(); }
inline ValueMap::iterator ValueMap::end() { return entries_.end(); }

// The name of a kind as error texts show it ("String", "Int", "Dictionary"...).
std::string_view kindName(Value::Kind kind);

}  // namespace tallowick
