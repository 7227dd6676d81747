#include "TallowickKit/Model/ValueJSON.hpp"

#include "TallowickKit/Model/Base64.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tallowick {

namespace {

using Json = nlohmann::ordered_json;

// Builds the Value straight from parser events, so the depth cap and the
// number rules apply while reading and no second tree is made. The members
// of the containers being read wait in two scratch lists shared by every
// level, and each container is made once, at its end, at its final size.
class Builder {
public:
    explicit Builder(std::size_t maxValueBytes) : maxValueBytes_(maxValueBytes) {}

    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return add(Value()); }
    bool boolean(bool b) { return add(Value(b)); }
    bool number_integer(number_integer_t n) { return add(Value(static_cast<std::int64_t>(n))); }
    bool number_unsigned(number_unsigned_t n)
    {
        if (n > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
            return add(Value::oversizedInteger(static_cast<double>(n), Value::Origin::json));
        return add(Value(static_cast<std::int64_t>(n)));
    }
    // An integer literal outside both 64-bit ranges arrives here as a float
    // (below INT64_MIN it would round to INT64_MIN): keep it oversized too.
    bool number_float(number_float_t n, const string_t& literal)
    {
        if (literal.find_first_of(".eE") == string_t::npos)
            return add(Value::oversizedInteger(n, Value::Origin::json));
        return add(Value(n));
    }
    // A short text is copied: it is the lexer's buffer, which keeps its
    // capacity for the next token. A long one is taken over, so a large
    // text is never held twice.
    bool string(string_t& s)
    {
        constexpr std::size_t copiedText = 4096;
        if (!count(heapBytes(s)))
            return false;
        return add(Value(s.size() > copiedText ? std::move(s) : std::string(s)));
    }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(true); }
    bool key(string_t& key)
    {
        if (!count(heapBytes(key)))
            return false;
        frames_.back().key.assign(key);
        return true;
    }
    bool end_object()
    {
        const std::size_t start = frames_.back().start;
        if (!count(containerBytes(entries_.size() - start, sizeof(ValueMapEntry))))
            return false;
        ValueMap map;
        map.reserve(entries_.size() - start);
        for (std::size_t i = start; i < entries_.size(); ++i)
            map.appendNew(std::move(entries_[i].key), std::move(entries_[i].value));
        entries_.resize(start);
        frames_.pop_back();
        return add(Value(std::move(map)));
    }
    bool start_array(std::size_t) { return open(false); }
    bool end_array()
    {
        const std::size_t start = frames_.back().start;
        if (!count(containerBytes(elements_.size() - start, sizeof(Value))))
            return false;
        const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(start);
        ValueArray array(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
        elements_.resize(start);
        frames_.pop_back();
        return add(Value(std::move(array)));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        return fail(e.what());
    }

    Value root;
    std::string error;
    bool tooDeep = false;
    bool tooLarge = false;

private:
    // Up to this many keys a map looks for a repeated key by walking its
    // members; beyond, through an index of them.
    static constexpr std::size_t walkedKeys = 16;

    struct Frame {
        bool isMap = false;
        std::size_t start = 0;  // of its members in entries_ or elements_
        std::string key;        // a map's key waiting for its value
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };

    bool fail(std::string message)
    {
        if (error.empty())
            error = std::move(message);
        return false;
    }

    // Text longer than the short-string buffer is a heap block of its own,
    // as is every container that holds something.
    static constexpr std::size_t blockOverhead = 16;
    static std::size_t heapBytes(const std::string& text)
    {
        return text.size() > 15 ? text.size() + 1 + blockOverhead : 0;
    }
    static std::size_t containerBytes(std::size_t count, std::size_t each)
    {
        return count == 0 ? 0 : count * each + blockOverhead;
    }

    // What the values read so far hold, counted before it is allocated:
    // their texts and containers, and the scratch lists at the most they
    // held (their members wait there until their container is made).
    bool count(std::size_t bytes)
    {
        heldBytes_ += bytes;
        if (heldBytes_ <= maxValueBytes_)
            return true;
        tooLarge = true;
        return fail("its values take more than " + std::to_string(maxValueBytes_) + " bytes");
    }

    bool open(bool isMap)
    {
        if (frames_.size() >= static_cast<std::size_t>(Value::maxDepth)) {
            tooDeep = true;
            return fail("nesting too deep");
        }
        frames_.push_back(Frame{isMap, isMap ? entries_.size() : elements_.size(), {}, nullptr});
        return true;
    }

    // Where the map being read already holds `key`, or nothing.
    Value* member(Frame& frame, const std::string& key)
    {
        const std::size_t count = entries_.size() - frame.start;
        if (count > walkedKeys && !frame.index) {
            frame.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = frame.start; i < entries_.size(); ++i)
                frame.index->emplace(entries_[i].key, i);
        }
        if (frame.index) {
            auto found = frame.index->find(key);
            return found == frame.index->end() ? nullptr : &entries_[found->second].value;
        }
        for (std::size_t i = frame.start; i < entries_.size(); ++i)
            if (entries_[i].key == key)
                return &entries_[i].value;
        return nullptr;
    }

    bool add(Value value)
    {
        value.setOrigin(Value::Origin::json);
        if (frames_.empty()) {
            root = std::move(value);
            return true;
        }
        Frame& top = frames_.back();
        if (!top.isMap) {
            if (elements_.size() == mostElements_ && !count(sizeof(Value)))
                return false;
            elements_.push_back(std::move(value));
            mostElements_ = std::max(mostElements_, elements_.size());
            return true;
        }
        // A repeated key: the last value wins, at the first one's place.
        if (Value* existing = member(top, top.key)) {
            *existing = std::move(value);
            return true;
        }
        if (entries_.size() == mostEntries_ && !count(sizeof(ValueMapEntry)))
            return false;
        if (top.index)
            top.index->emplace(top.key, entries_.size());
        entries_.push_back(ValueMapEntry{std::move(top.key), std::move(value)});
        mostEntries_ = std::max(mostEntries_, entries_.size());
        return true;
    }

    const std::size_t maxValueBytes_;
    std::size_t heldBytes_ = 0;
    std::size_t mostElements_ = 0;
    std::size_t mostEntries_ = 0;
    std::vector<Frame> frames_;
    std::vector<ValueMapEntry> entries_;
    std::vector<Value> elements_;
};

Json toJson(const Value& value, int depth)
{
    if (depth > Value::maxDepth)
        throw ValueFormatError("Cannot write JSON: nesting too deep");
    switch (value.kind()) {
    case Value::Kind::null: return nullptr;
    case Value::Kind::boolean: return *value.getBool();
    case Value::Kind::integer: return *value.getInteger();
    case Value::Kind::real: return *value.getReal();
    case Value::Kind::text: return *value.getText();
    case Value::Kind::data: return base64Encode(*value.getData());
    case Value::Kind::date: return value.getDate()->secondsSinceReference;
    case Value::Kind::array: {
        Json out = Json::array();
        for (const Value& element : *value.getArray())
            out.push_back(toJson(element, depth + 1));
        return out;
    }
    case Value::Kind::map: {
        Json out = Json::object();
        for (const auto& [key, element] : *value.getMap())
            out[key] = toJson(element, depth + 1);
        return out;
    }
    }
    return nullptr;
}

}  // namespace

Value parseJSON(std::string_view text, std::size_t maxValueBytes)
{
    Builder builder(maxValueBytes);
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    if (builder.tooDeep)
        throw ValueNestingError("Invalid JSON: nesting too deep");
    if (builder.tooLarge)
        throw ValueSizeError("Invalid JSON: ", builder.error);
    if (!ok || !builder.error.empty())
        throw ValueFormatError("Invalid JSON: ", builder.error.empty() ? "unreadable" : builder.error);
    return std::move(builder.root);
}

std::string toJSON(const Value& value, JSONStyle style)
{
    Json json = toJson(value, 0);
    try {
        return json.dump(style.indent, ' ', false,
                         style.replaceInvalidUTF8 ? Json::error_handler_t::replace : Json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
        throw ValueFormatError("Cannot write JSON: ", e.what());
    }
}

}  // namespace tallowick
