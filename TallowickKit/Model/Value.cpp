/*
 * Out-of-line members of ValueMap and Value. The map is a vector of entries searched front to
 * back, a Value holds one variant alternative read through get_if, and kindName names kinds for
 * error texts.
 */
#include "TallowickKit/Model/Value.hpp"

#include <cmath>

namespace tallowick {

ValueMap::ValueMap(std::initializer_list<Entry> entries)
{
    // Goes through set, so a repeated key keeps its first position and its last value: {{"a", 1},
    // {"b", 2}, {"a", 3}} gives a = 3, b = 2.
    for (const Entry& entry : entries)
        set(entry.key, entry.value);
}

const Value* ValueMap::find(std::string_view key) const
{
    const Entry* entry = findEntry(key);
    return entry ? &entry->value : nullptr;
}

const ValueMapEntry* ValueMap::findEntry(std::string_view key) const
{
    for (const Entry& entry : entries_) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

Value* ValueMap::find(std::string_view key)
{
    for (Entry& entry : entries_) {
        if (entry.key == key)
            return &entry.value;
    }
    return nullptr;
}

void ValueMap::set(std::string key, Value value)
{
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    entries_.push_back(ValueMapEntry{std::move(key), std::move(value)});
}

bool ValueMap::remove(std::string_view key)
{
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->key == key) {
            // Only the first entry with the key is erased. If appendNew has added a second entry
            // with that key, the later one becomes the entry find returns.
            entries_.erase(it);
            return true;
        }
    }
    return false;
}

void ValueMap::appendNew(std::string key, Value value)
{
    entries_.push_back(ValueMapEntry{std::move(key), std::move(value)});
}

bool ValueMap::operator==(const ValueMap& other) const
{
    // Order counts: maps with the same entries in different orders are unequal.
    return entries_ == other.entries_;
}

Value::Value(double value)
{
    // oversizedInteger builds through this constructor too, so a non-finite approximation throws
    // there as well.
    if (!std::isfinite(value))
        throw ValueFormatError("Not a finite number: ", std::to_string(value));
    storage_ = value;
}

Value Value::oversizedInteger(double approximate, Origin origin)
{
    Value value(approximate);
    value.oversized_ = true;
    value.origin_ = origin;
    return value;
}

std::optional<bool> Value::getBool() const
{
    if (const bool* b = std::get_if<bool>(&storage_))
        return *b;
    return std::nullopt;
}

std::optional<std::int64_t> Value::getInteger() const
{
    if (const std::int64_t* i = std::get_if<std::int64_t>(&storage_))
        return *i;
    return std::nullopt;
}

std::optional<double> Value::getReal() const
{
    if (const double* d = std::get_if<double>(&storage_))
        return *d;
    return std::nullopt;
}

std::optional<Date> Value::getDate() const
{
    if (const Date* d = std::get_if<Date>(&storage_))
        return *d;
    return std::nullopt;
}

bool Value::operator==(const Value& other) const
{
    // Only storage_ is compared, so an oversized integer equals an ordinary real of the same
    // value.
    return storage_ == other.storage_;
}

std::string_view kindName(Value::Kind kind)
{
    switch (kind) {
    case Value::Kind::null: return "Null";
    case Value::Kind::boolean: return "Bool";
    case Value::Kind::integer: return "Int";
    case Value::Kind::real: return "Double";
    case Value::Kind::text: return "String";
    case Value::Kind::data: return "Data";
    case Value::Kind::date: return "Date";
    case Value::Kind::array: return "Array";
    case Value::Kind::map: return "Dictionary";
    }
    // Reached only for a Kind outside its enumerators.
    return "Value";
}

}  // namespace tallowick
