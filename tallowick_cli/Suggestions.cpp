/*
 * Computes an optimal-string-alignment edit distance and uses it to pick, from a list of names,
 * the nearest one within two edits, the first declared winning a tie.
 */
#include "tallowick_cli/Suggestions.hpp"

#include <algorithm>

namespace tallowick::cli {

std::size_t editDistance(std::string_view a, std::string_view b) {
    // Three rolling rows suffice for the neighbour swap.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // Example: for "ab" against "ba", at i = 2 and j = 2 the crossed neighbours give
            // before[0] + 1 = 1 instead of the 2 of two substitutions.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // After the final swap, previous holds the last finished row, so the answer is read from it.
    return previous[b.size()];
}

std::optional<std::string> closestMatch(std::string_view typed,
                                        const std::vector<std::string>& candidates) {
    constexpr std::size_t maximumDistance = 2;
    std::optional<std::string> best;
    std::size_t bestDistance = maximumDistance + 1;
    for (const std::string& candidate : candidates) {
        std::size_t distance = editDistance(typed, candidate);
        // An exact candidate ends the search with no suggestion, even when an earlier candidate
        // was close.
        if (distance == 0)
            return std::nullopt;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    return best;
}

} // namespace tallowick::cli
