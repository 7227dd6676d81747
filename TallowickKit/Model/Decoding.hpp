#pragma once

// Readers and writers of records over the value tree.
//
// A record reader is a free function taking a Reader (one value plus the path
// of keys that led to it) and returning the record; it reads keys in the
// order its record's rules give, so the first failure is the one reported.
// Failures are DecodingError exceptions whose what() is one line:
//
//   Dialogs[1].Buttons[0].Role: Unknown role 'x'     (dataCorrupted)
//   Dialogs[1].Title: expected String                (typeMismatch)
//   Dialogs[1].Title: missing String value           (valueNotFound)
//   Dialogs[1].ID: required key missing              (keyNotFound)
//
// Example:
//
//   struct Script { std::string id; std::optional<std::string> content;
//                   std::vector<std::string> arguments; bool root = true; };
//
//   Script readScript(const Reader& reader)
//   {
//       KeyedReader in = reader.keyed();                 // must be a map
//       Script s;
//       s.id = in.string("ID");                          // required
//       s.content = in.stringIfPresent("Content");       // absent or null: none
//       s.arguments = in.listIfPresent("Arguments", readString).value_or({});
//       s.root = in.booleanIfPresent("Root").value_or(true);
//       if (s.id == "bad")
//           in.fail("ID", "Bad id '" + s.id + "'");      // dataCorrupted at "ID"
//       return s;
//   }
//
//   Value writeScript(const Script& s)
//   {
//       KeyedWriter out;
//       out.set("ID", s.id);
//       out.setIfPresent("Content", s.content);
//       out.set("Arguments", writeList(s.arguments));
//       out.set("Root", s.root);
//       return std::move(out).done();
//   }
//
//   Script s = readScript(Reader(parseJSON(text)));
//   std::vector<Script> all = Reader(doc).keyed().decodeLossyArray("Scripts", readScript);
//
// Primitive reads are strict: an integer field takes an integer (or a real
// with no fraction), a flag a bool, a text a text. Nothing else converts.
//
// A record of a configuration document opens its map with the table of its
// keys (reader.keyed(scriptKeys)): the one list of what its reader looks up,
// from which the configuration reference and the schema are checked. Looking
// up a key the table lacks is a fault of the reader, not of the document, and
// throws std::logic_error.

#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tallowick {

// One step of a path: a map key or a list position.
struct CodingKey {
    std::string name;
    std::optional<std::size_t> index;

    static CodingKey key(std::string name) { return CodingKey{std::move(name), std::nullopt}; }
    static CodingKey position(std::size_t index) { return CodingKey{{}, index}; }
    bool operator==(const CodingKey&) const = default;
};
using CodingPath = std::vector<CodingKey>;

// Keys joined with ".", positions as "[n]": Workflows[0].Stages[1].DialogID.
std::string describePath(const CodingPath& path);

enum class DecodingErrorKind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

class DecodingError : public Error {
public:
    static DecodingError typeMismatch(CodingPath path, std::string typeName);
    static DecodingError valueNotFound(CodingPath path, std::string typeName);
    // path is the map's; key the one that is missing.
    static DecodingError keyNotFound(CodingPath path, std::string key);
    static DecodingError dataCorrupted(CodingPath path, std::string description);

    DecodingErrorKind kind() const { return kind_; }
    // For keyNotFound the map's path, without the missing key.
    const CodingPath& codingPath() const { return path_; }
    // The expected type name, the missing key or the description.
    const std::string& detail() const { return detail_; }

private:
    DecodingError(DecodingErrorKind kind, CodingPath path, std::string detail, const std::string& text)
        : Error(text), kind_(kind), path_(std::move(path)), detail_(std::move(detail))
    {
    }

    DecodingErrorKind kind_;
    CodingPath path_;
    std::string detail_;
};

class KeyedReader;

// The document keys of one kind of record, as its reader looks them up.
// `record` names the kind where documents and the reference name it.
struct RecordKeys {
    std::string_view record;
    std::span<const std::string_view> keys;

    bool contains(std::string_view key) const;
};

namespace detail {
// One step from the root: a key of the tree being read (a view of the key
// stored in it) or a list position.
struct PathStep {
    std::string_view name;
    std::optional<std::size_t> index;
};
// The path to a map or list, shared by the readers of its members; made
// once per container read, never per key.
struct PathNode {
    std::shared_ptr<const PathNode> parent;
    PathStep step;
    int depth = 0;
};
using PathPtr = std::shared_ptr<const PathNode>;
CodingPath materialize(const PathPtr& node, const std::optional<PathStep>& last = std::nullopt);
}  // namespace detail

// A position in a value tree: the value and how it was reached. Cheap to
// copy; it refers to the Value (and to the keys in it), which must outlive
// it.
class Reader {
public:
    explicit Reader(const Value& root) : value_(&root) {}

    const Value& value() const { return *value_; }
    CodingPath codingPath() const { return detail::materialize(parent_, step_); }
    // Number of keys and positions from the root.
    int depth() const { return (parent_ ? parent_->depth : 0) + (step_ ? 1 : 0); }

    bool isNull() const { return value_->isNull(); }
    bool isString() const { return value_->kind() == Value::Kind::text; }

    bool readBool() const;
    std::int64_t readInt() const;
    std::int32_t readInt32() const;
    std::uint32_t readUInt32() const;
    double readDouble() const;
    std::string readString() const;
    // Bytes; in JSON (text that is not from a property list) strict base64.
    Bytes readData() const;
    // A date value; a number counts as seconds since 2001 unless it came
    // from a property list.
    Date readDate() const;

    KeyedReader keyed() const;
    // The value as a map of the record whose keys are `keys`, which must
    // outlive the reader.
    KeyedReader keyed(const RecordKeys& keys) const;

    // The value as a list, each element read with read(const Reader&).
    template <class F>
    auto readList(F read) const -> std::vector<std::decay_t<std::invoke_result_t<F, const Reader&>>>
    {
        const ValueArray& array = arrayOrThrow();
        std::vector<std::decay_t<std::invoke_result_t<F, const Reader&>>> out;
        out.reserve(array.size());
        const detail::PathPtr self = node();
        for (std::size_t i = 0; i < array.size(); ++i)
            out.push_back(read(Reader(array[i], self, detail::PathStep{{}, i})));
        return out;
    }
    // Element i of a list value (throws unless the value is a list).
    Reader element(std::size_t index) const;
    std::size_t listSize() const { return arrayOrThrow().size(); }

    [[noreturn]] void fail(std::string description) const;  // dataCorrupted here
    [[noreturn]] void failTypeMismatch(std::string typeName) const;

private:
    friend class KeyedReader;
    Reader(const Value& value, detail::PathPtr parent, std::optional<detail::PathStep> step)
        : value_(&value), parent_(std::move(parent)), step_(step)
    {
    }
    // The path to this position as a node its members can share.
    detail::PathPtr node() const;
    const ValueArray& arrayOrThrow() const;
    [[noreturn]] void failKind(std::string_view typeName) const;

    const Value* value_;
    detail::PathPtr parent_;               // the container's path; none at the root
    std::optional<detail::PathStep> step_;  // from the container to here; none at the root
};

// A position on a map. Keys are matched exactly; unknown keys are ignored.
class KeyedReader {
public:
    const ValueMap& map() const { return *map_; }
    CodingPath codingPath() const { return detail::materialize(path_); }
    // Reads this map as a value again (for records with alternative forms).
    Reader reader() const;

    // True when the key is there, even with null.
    bool contains(std::string_view key) const
    {
        checkDeclared(key);
        return map_->contains(key);
    }
    // True when the key is there and not null.
    bool hasValue(std::string_view key) const;

    // The value under key; keyNotFound when absent (null is passed on).
    Reader at(std::string_view key) const;
    // The value under key, or nothing when absent or null.
    std::optional<Reader> find(std::string_view key) const;
    // The value of one of this map's own entries, found without a key search,
    // for readers that walk every entry of a map of any size.
    Reader at(const ValueMapEntry& entry) const;

    // A required field read by read(const Reader&).
    template <class F>
    auto read(std::string_view key, F read) const
    {
        return read(at(key));
    }
    // An optional field: absent or null gives nothing.
    template <class F>
    auto readIfPresent(std::string_view key, F read) const
        -> std::optional<std::decay_t<std::invoke_result_t<F, const Reader&>>>
    {
        if (std::optional<Reader> found = find(key))
            return read(*found);
        return std::nullopt;
    }

    std::string string(std::string_view key) const { return at(key).readString(); }
    std::optional<std::string> stringIfPresent(std::string_view key) const;
    bool boolean(std::string_view key) const { return at(key).readBool(); }
    std::optional<bool> booleanIfPresent(std::string_view key) const;
    std::int64_t integer(std::string_view key) const { return at(key).readInt(); }
    std::optional<std::int64_t> integerIfPresent(std::string_view key) const;
    double number(std::string_view key) const { return at(key).readDouble(); }
    std::optional<double> numberIfPresent(std::string_view key) const;

    // A list read strictly: the value must be a list.
    template <class F>
    auto list(std::string_view key, F read) const
    {
        return at(key).readList(read);
    }
    template <class F>
    auto listIfPresent(std::string_view key, F read) const
        -> std::optional<std::vector<std::decay_t<std::invoke_result_t<F, const Reader&>>>>
    {
        if (std::optional<Reader> found = find(key))
            return found->readList(read);
        return std::nullopt;
    }

    // The forgiving list rule of configuration documents: absent or null is
    // empty, one element stands for a list of one, nothing is ever dropped.
    template <class F>
    auto decodeLossyArray(std::string_view key, F read) const
        -> std::vector<std::decay_t<std::invoke_result_t<F, const Reader&>>>
    {
        using T = std::decay_t<std::invoke_result_t<F, const Reader&>>;
        checkDeclared(key);
        const Value* found = map_->find(key);
        if (!found || found->isNull())
            return {};
        Reader entry = at(key);
        try {
            return entry.readList(read);
        } catch (const DecodingError& error) {
            if (!isMismatchOfEntry(error, entry))
                throw;
        }
        std::vector<T> single;
        single.push_back(read(entry));
        return single;
    }

    [[noreturn]] void fail(std::string_view key, std::string description) const;  // at path.key
    [[noreturn]] void fail(std::string description) const;                        // at this map

private:
    friend class Reader;
    KeyedReader(const Value& value, detail::PathPtr path, const RecordKeys* keys)
        : value_(&value), map_(value.getMap()), path_(std::move(path)), keys_(keys)
    {
    }
    static bool isMismatchOfEntry(const DecodingError& error, const Reader& entry);
    // Throws std::logic_error when the record's table lacks the key.
    void checkDeclared(std::string_view key) const;

    const Value* value_;
    const ValueMap* map_;
    detail::PathPtr path_;
    const RecordKeys* keys_;  // none: any key (messages, language maps)
};

// The case of `all` whose raw text is exactly `text` (case included), or none.
template <class Enum, std::size_t N>
std::optional<Enum> exactRawValue(const std::array<Enum, N>& all, std::string_view text)
{
    for (Enum candidate : all) {
        if (rawValue(candidate) == text)
            return candidate;
    }
    return std::nullopt;
}

// The case of `all` whose raw text equals `text` after full lower-casing of
// both, or none: the rule for names documents may write in any case.
template <class Enum, std::size_t N>
std::optional<Enum> foldedRawValue(const std::array<Enum, N>& all, std::string_view text)
{
    for (Enum candidate : all) {
        if (foldedEquals(text, rawValue(candidate)))
            return candidate;
    }
    return std::nullopt;
}

// An enumeration written as its exact raw text; any other text fails here as
// "Unknown <what> '<text>'".
template <class Enum, std::size_t N>
Enum readExactRawValue(const Reader& in, const std::array<Enum, N>& all, std::string_view what)
{
    std::string text = in.readString();
    if (std::optional<Enum> value = exactRawValue(all, text))
        return *value;
    in.fail("Unknown " + std::string(what) + " '" + text + "'");
}

// Free forms of the primitive reads, to pass to list and field readers.
bool readBool(const Reader& in);
std::int64_t readInt(const Reader& in);
double readDouble(const Reader& in);
std::string readString(const Reader& in);
Bytes readData(const Reader& in);
Date readDate(const Reader& in);

// Builds a map in key order; the writer side of KeyedReader.
class KeyedWriter {
public:
    void set(std::string key, Value value) { map_.set(std::move(key), std::move(value)); }
    template <class T>
    void setIfPresent(std::string key, const std::optional<T>& value)
    {
        if (value)
            map_.set(std::move(key), Value(*value));
    }
    template <class T, class F>
    void setIfPresent(std::string key, const std::optional<T>& value, F write)
    {
        if (value)
            map_.set(std::move(key), write(*value));
    }
    Value done() && { return Value(std::move(map_)); }

private:
    ValueMap map_;
};

template <class T, class F>
Value writeList(const std::vector<T>& items, F write)
{
    ValueArray out;
    out.reserve(items.size());
    for (const T& item : items)
        out.push_back(write(item));
    return Value(std::move(out));
}

template <class T>
Value writeList(const std::vector<T>& items)
{
    return writeList(items, [](const T& item) { return Value(item); });
}

}  // namespace tallowick
