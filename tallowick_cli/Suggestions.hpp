#pragma once

// "Did you mean" for mistyped command words and option names: the closest
// declared name within a small edit distance, or nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick::cli {

// Optimal-string-alignment distance (insertions, deletions, substitutions and
// swaps of two neighbours), counted in bytes; names here are ASCII.
std::size_t editDistance(std::string_view a, std::string_view b);

// The candidate nearest to what was typed when it is at most two edits away;
// on a tie, the one declared first. An exact match is not a suggestion.
std::optional<std::string> closestMatch(std::string_view typed,
                                        const std::vector<std::string>& candidates);

} // namespace tallowick::cli
