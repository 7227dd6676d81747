/*
 * Implements the errors, primitive reads and map and list navigation behind Reader and
 * KeyedReader. A Reader holds a value pointer, the shared PathNode of its container and its own
 * last step; materialize turns these into a CodingPath only when an error or comparison needs one.
 * Every failure is built by a DecodingError factory, whose text is describePath plus the detail.
 * Key lookups pass checkDeclared first.
 */
#include "TallowickKit/Model/Decoding.hpp"

#include "TallowickKit/Model/Base64.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tallowick {

namespace detail {

namespace {
// The name view is copied into an owning string, so the CodingKey no longer depends on the Value
// it came from.
CodingKey codingKey(const PathStep& step)
{
    return step.index ? CodingKey::position(*step.index) : CodingKey::key(std::string(step.name));
}
}  // namespace

// Fills slots back to front from each node's 1-based depth: walking from a depth-2 node with last
// set gives 3 slots, the node writes slot 1, its parent slot 0, and last slot 2.
CodingPath materialize(const PathPtr& node, const std::optional<PathStep>& last)
{
    const std::size_t depth = node ? static_cast<std::size_t>(node->depth) : 0;
    CodingPath path(depth + (last ? 1 : 0));
    for (const PathNode* n = node.get(); n; n = n->parent.get())
        path[static_cast<std::size_t>(n->depth - 1)] = codingKey(n->step);
    if (last)
        path.back() = codingKey(*last);
    return path;
}

}  // namespace detail

namespace {

// With no format given, to_chars writes the shortest text that reads back to the same double, so
// 1.5 becomes "1.5"; "?" appears only if conversion reports an error.
std::string numberText(double d)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

std::string withPrefix(const CodingPath& path, std::string_view rest)
{
    return describePath(path).append(rest);
}

}  // namespace

// A dot goes before a name only when text precedes it: [Dialogs, 1, Title] gives Dialogs[1].Title,
// and a path starting with a position gives [0].ID.
std::string describePath(const CodingPath& path)
{
    std::string out;
    for (const CodingKey& key : path) {
        if (key.index) {
            out += '[';
            out += std::to_string(*key.index);
            out += ']';
        } else {
            if (!out.empty())
                out += '.';
            out += key.name;
        }
    }
    return out;
}

DecodingError DecodingError::typeMismatch(CodingPath path, std::string typeName)
{
    std::string text = withPrefix(path, ": expected " + typeName);
    return DecodingError(DecodingErrorKind::typeMismatch, std::move(path), std::move(typeName), text);
}

DecodingError DecodingError::valueNotFound(CodingPath path, std::string typeName)
{
    std::string text = withPrefix(path, ": missing " + typeName + " value");
    return DecodingError(DecodingErrorKind::valueNotFound, std::move(path), std::move(typeName), text);
}

// The message shows the missing key as part of the path, but the stored path stays the map's and
// the key goes to detail.
DecodingError DecodingError::keyNotFound(CodingPath path, std::string key)
{
    CodingPath full = path;
    full.push_back(CodingKey::key(key));
    std::string text = withPrefix(full, ": required key missing");
    return DecodingError(DecodingErrorKind::keyNotFound, std::move(path), std::move(key), text);
}

DecodingError DecodingError::dataCorrupted(CodingPath path, std::string description)
{
    std::string text = withPrefix(path, ": " + description);
    return DecodingError(DecodingErrorKind::dataCorrupted, std::move(path), std::move(description), text);
}

// Null counts as a missing value rather than a wrong type, so null where a String is expected
// reports valueNotFound.
void Reader::failKind(std::string_view typeName) const
{
    if (value_->isNull())
        throw DecodingError::valueNotFound(codingPath(), std::string(typeName));
    throw DecodingError::typeMismatch(codingPath(), std::string(typeName));
}

void Reader::fail(std::string description) const
{
    throw DecodingError::dataCorrupted(codingPath(), std::move(description));
}

void Reader::failTypeMismatch(std::string typeName) const
{
    throw DecodingError::typeMismatch(codingPath(), std::move(typeName));
}

bool Reader::readBool() const
{
    if (std::optional<bool> b = value_->getBool())
        return *b;
    failKind("Bool");
}

// Integers pass straight through; a real is accepted only when whole, inside [-2^63, 2^63) and not
// flagged by isOversizedInteger, so 3.0 gives 3 while 3.5 or 1e19 fail as dataCorrupted.
std::int64_t Reader::readInt() const
{
    if (std::optional<std::int64_t> i = value_->getInteger())
        return *i;
    if (std::optional<double> d = value_->getReal()) {
        // 2^63 is exactly representable; everything below it that is whole fits.
        constexpr double limit = 9223372036854775808.0;
        if (!value_->isOversizedInteger() && std::trunc(*d) == *d && *d >= -limit && *d < limit)
            return static_cast<std::int64_t>(*d);
        fail("Number " + numberText(*d) + " does not fit in Int");
    }
    failKind("Int");
}

// The kind check comes first so a non-number names Int32, not Int, as expected; then 3000000000
// fails the range check.
std::int32_t Reader::readInt32() const
{
    if (value_->kind() != Value::Kind::integer && value_->kind() != Value::Kind::real)
        failKind("Int32");
    std::int64_t i = readInt();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
        fail("Number " + std::to_string(i) + " does not fit in Int32");
    return static_cast<std::int32_t>(i);
}

// Negatives fail the range check too, so -1 reports it does not fit rather than wrapping to a
// large unsigned value.
std::uint32_t Reader::readUInt32() const
{
    if (value_->kind() != Value::Kind::integer && value_->kind() != Value::Kind::real)
        failKind("UInt32");
    std::int64_t i = readInt();
    if (i < 0 || i > std::numeric_limits<std::uint32_t>::max())
        fail("Number " + std::to_string(i) + " does not fit in UInt32");
    return static_cast<std::uint32_t>(i);
}

double Reader::readDouble() const
{
    if (std::optional<double> d = value_->getReal())
        return *d;
    if (std::optional<std::int64_t> i = value_->getInteger())
        return static_cast<double>(*i);
    failKind("Double");
}

std::string Reader::readString() const
{
    if (const std::string* s = value_->getText())
        return *s;
    failKind("String");
}

// Text stands for base64 only outside property lists, where data has its own kind; plist text
// falls through to a Data type mismatch.
Bytes Reader::readData() const
{
    if (const Bytes* bytes = value_->getData())
        return *bytes;
    if (const std::string* text = value_->getText(); text && value_->origin() != Value::Origin::plist) {
        if (std::optional<Bytes> bytes = base64Decode(*text))
            return std::move(*bytes);
        fail("Encountered Data is not valid Base64.");
    }
    failKind("Data");
}

// Outside property lists a bare number is taken as seconds since the reference date, so 60 is one
// minute after it.
Date Reader::readDate() const
{
    if (std::optional<Date> date = value_->getDate())
        return *date;
    if (value_->isNumber() && value_->origin() != Value::Origin::plist)
        return Date{readDouble()};
    failKind("Date");
}

KeyedReader Reader::keyed() const
{
    if (!value_->getMap())
        failKind("Dictionary");
    return KeyedReader(*value_, node(), nullptr);
}

KeyedReader Reader::keyed(const RecordKeys& keys) const
{
    if (!value_->getMap())
        failKind("Dictionary");
    return KeyedReader(*value_, node(), &keys);
}

bool RecordKeys::contains(std::string_view key) const
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A logic_error rather than a DecodingError, so decodeLossyArray's fallback never swallows it;
// readers opened without a table skip the check.
void KeyedReader::checkDeclared(std::string_view key) const
{
    if (keys_ && !keys_->contains(key))
        throw std::logic_error("The reader of " + std::string(keys_->record) + " looks up '" + std::string(key) +
                               "', which its table of keys lacks");
}

// Splits this map's node back into parent and last step to rebuild the Reader it came from; at the
// root there is no node.
Reader KeyedReader::reader() const
{
    if (!path_)
        return Reader(*value_);
    return Reader(*value_, path_->parent, path_->step);
}

const ValueArray& Reader::arrayOrThrow() const
{
    if (const ValueArray* array = value_->getArray())
        return *array;
    failKind("Array");
}

// The root reuses parent_ with no allocation; readList calls this once for all its elements, while
// element() makes a node on each call.
detail::PathPtr Reader::node() const
{
    if (!step_)
        return parent_;
    return std::make_shared<const detail::PathNode>(detail::PathNode{parent_, *step_, depth()});
}

Reader Reader::element(std::size_t index) const
{
    const ValueArray& array = arrayOrThrow();
    if (index >= array.size())
        fail("Index " + std::to_string(index) + " out of range");
    return Reader(array[index], node(), detail::PathStep{{}, index});
}

bool KeyedReader::hasValue(std::string_view key) const
{
    checkDeclared(key);
    const Value* value = map_->find(key);
    return value && !value->isNull();
}

// An absent key throws keyNotFound with this map's path; a present null is passed on, so the typed
// read then reports valueNotFound.
Reader KeyedReader::at(std::string_view key) const
{
    checkDeclared(key);
    const ValueMapEntry* entry = map_->findEntry(key);
    if (!entry)
        throw DecodingError::keyNotFound(codingPath(), std::string(key));
    return at(*entry);
}

// The step keeps a view of the entry's key, so this Reader needs the map to outlive it.
Reader KeyedReader::at(const ValueMapEntry& entry) const
{
    return Reader(entry.value, path_, detail::PathStep{entry.key, std::nullopt});
}

std::optional<Reader> KeyedReader::find(std::string_view key) const
{
    checkDeclared(key);
    const ValueMapEntry* entry = map_->findEntry(key);
    if (!entry || entry->value.isNull())
        return std::nullopt;
    return at(*entry);
}

std::optional<std::string> KeyedReader::stringIfPresent(std::string_view key) const
{
    return readIfPresent(key, tallowick::readString);
}

std::optional<bool> KeyedReader::booleanIfPresent(std::string_view key) const
{
    return readIfPresent(key, tallowick::readBool);
}

std::optional<std::int64_t> KeyedReader::integerIfPresent(std::string_view key) const
{
    return readIfPresent(key, tallowick::readInt);
}

std::optional<double> KeyedReader::numberIfPresent(std::string_view key) const
{
    return readIfPresent(key, tallowick::readDouble);
}

// Appends the key to the map's path so the error points at the field rather than the map.
void KeyedReader::fail(std::string_view key, std::string description) const
{
    CodingPath path = codingPath();
    path.push_back(CodingKey::key(std::string(key)));
    throw DecodingError::dataCorrupted(std::move(path), std::move(description));
}

void KeyedReader::fail(std::string description) const
{
    throw DecodingError::dataCorrupted(codingPath(), std::move(description));
}

// True only for a type mismatch exactly at the entry, meaning the value was not a list; a mismatch
// inside an element has a longer path and is rethrown.
bool KeyedReader::isMismatchOfEntry(const DecodingError& error, const Reader& entry)
{
    return error.kind() == DecodingErrorKind::typeMismatch && error.codingPath() == entry.codingPath();
}

bool readBool(const Reader& in) { return in.readBool(); }
std::int64_t readInt(const Reader& in) { return in.readInt(); }
double readDouble(const Reader& in) { return in.readDouble(); }
std::string readString(const Reader& in) { return in.readString(); }
Bytes readData(const Reader& in) { return in.readData(); }
Date readDate(const Reader& in) { return in.readDate(); }

}  // namespace tallowick
