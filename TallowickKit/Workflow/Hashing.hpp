/*
 * Supplies the hash mixing for workflow records. A record starts from a seed and folds each field
 * into it with combine. Optionals, vectors and maps fold in their shape as well as their contents,
 * and `of` chooses how a single value is hashed.
 */
#pragma once

// Hash combining for the workflow records, which hash by every field.

#include "TallowickKit/Model/Date.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::hashing {

inline void combine(std::size_t& seed, std::size_t value)
{
    // Folds value into seed. The result depends on call order, so a record type must combine its
    // fields in one fixed order for equal records to hash alike.
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t of(const T& value)
{
    // Dates hash by their seconds as a double, and enums by their underlying integer. Any other
    // type needs a std::hash specialisation.
    if constexpr (std::is_same_v<T, Date>)
        return std::hash<double>{}(value.secondsSinceReference);
    else if constexpr (std::is_enum_v<T>)
        return std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value));
    else
        return std::hash<T>{}(value);
}

template <class T>
void combine(std::size_t& seed, const std::optional<T>& value)
{
    // The presence flag goes in first, so an empty optional and a present one leave different
    // seeds.
    combine(seed, value.has_value());
    if (value)
        combine(seed, of(*value));
}

template <class T>
void combine(std::size_t& seed, const std::vector<T>& values)
{
    // The size goes in first, so fields [a, b] then [c] fold differently from [a] then [b, c].
    combine(seed, values.size());
    for (const T& value : values)
        combine(seed, of(value));
}

template <class K, class V>
void combine(std::size_t& seed, const std::map<K, V>& values)
{
    combine(seed, values.size());
    for (const auto& [key, value] : values) {
        // Maps iterate in key order, so equal maps fold their entries in the same sequence.
        combine(seed, of(key));
        combine(seed, of(value));
    }
}

}  // namespace tallowick::hashing
