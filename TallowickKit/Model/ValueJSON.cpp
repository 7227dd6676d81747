#include "TallowickKit/Model/ValueJSON.hpp"

#include "TallowickKit/Model/Base64.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <unordered_map>

namespace tallowick {

namespace {

using Json = nlohmann::ordered_json;

// Builds the Value straight from parser events, so the depth cap and the
// number rules apply while reading and no second tree is made.
class Builder {
public:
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
    bool string(string_t& s) { return add(Value(std::move(s))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t)
    {
        if (stack_.size() >= static_cast<std::size_t>(Value::maxDepth))
            return fail("nesting too deep");
        stack_.push_back(Frame{Value(ValueMap()), {}, {}});
        return true;
    }
    bool key(string_t& key)
    {
        stack_.back().key = std::move(key);
        return true;
    }
    bool end_object() { return finish(); }
    bool start_array(std::size_t)
    {
        if (stack_.size() >= static_cast<std::size_t>(Value::maxDepth))
            return fail("nesting too deep");
        stack_.push_back(Frame{Value(ValueArray()), {}, {}});
        return true;
    }
    bool end_array() { return finish(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e)
    {
        return fail(e.what());
    }

    Value root;
    std::string error;

private:
    struct Frame {
        Value container;
        std::string key;
        std::unordered_map<std::string, std::size_t> positions;
    };

    bool fail(std::string message)
    {
        if (error.empty())
            error = std::move(message);
        return false;
    }

    bool add(Value value)
    {
        value.setOrigin(Value::Origin::json);
        if (stack_.empty()) {
            root = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (ValueArray* array = top.container.getArray()) {
            array->push_back(std::move(value));
            return true;
        }
        ValueMap& map = *top.container.getMap();
        auto [it, inserted] = top.positions.try_emplace(top.key, map.size());
        if (inserted)
            map.appendNew(std::move(top.key), std::move(value));
        else
            (map.begin() + static_cast<std::ptrdiff_t>(it->second))->value = std::move(value);
        return true;
    }

    bool finish()
    {
        Value done = std::move(stack_.back().container);
        stack_.pop_back();
        return add(std::move(done));
    }

    std::vector<Frame> stack_;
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

Value parseJSON(std::string_view text)
{
    Builder builder;
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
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
