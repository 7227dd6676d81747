#pragma once

// Field-wise hashing of the configuration and workflow records: each field's
// hash folded into a seed in declaration order, optionals, lists and maps
// with their presence and length so that [] and none, or [a][b] and [ab],
// hash apart.

#include "TallowickKit/Model/Date.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

namespace tallowick::hashing {

inline void fold(std::size_t& seed, std::size_t value)
{
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

inline void add(std::size_t& seed, const Date& date)
{
    fold(seed, std::hash<double>{}(date.secondsSinceReference));
}

template <class T>
void add(std::size_t& seed, const T& value)
{
    if constexpr (std::is_enum_v<T>)
        fold(seed, static_cast<std::size_t>(value));
    else
        fold(seed, std::hash<T>{}(value));
}

template <class T>
void add(std::size_t& seed, const std::optional<T>& value)
{
    fold(seed, value.has_value());
    if (value)
        add(seed, *value);
}

template <class T>
void add(std::size_t& seed, const std::vector<T>& values)
{
    fold(seed, values.size());
    for (const T& value : values)
        add(seed, value);
}

template <class K, class V>
void add(std::size_t& seed, const std::map<K, V>& values)
{
    fold(seed, values.size());
    for (const auto& [key, value] : values) {
        add(seed, key);
        add(seed, value);
    }
}

// All arguments in order.
template <class... T>
std::size_t of(const T&... values)
{
    std::size_t seed = 0;
    (add(seed, values), ...);
    return seed;
}

}  // namespace tallowick::hashing
