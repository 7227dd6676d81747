#include "Support/Accounting.hpp"

#include <iterator>
#include <regex>
#include <utility>

namespace tallowick::test {

namespace {

std::size_t number(const std::ssub_match& match)
{
    return static_cast<std::size_t>(std::stoull(match.str()));
}

std::string mebibytes(std::size_t bytes)
{
    const std::size_t tenths = (bytes * 10 + 512 * 1024) / (1024 * 1024);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

} // namespace

std::optional<Accounting> Accounting::parse(const std::string& line)
{
    // "users without a session: 12 places, 345 bytes charged, at most 678 of
    // 910, 0 waiting;" for each pool (", forced past the bound by at most 11"
    // before the ";" when an answer did), then the totals and the requests, then
    // (from a daemon that measures its heap) "; heap: 1 bytes in use, 2 at
    // rest, 3 above rest not charged, at most 4".
    static const std::regex pool(R"(: (\d+) places, (\d+) bytes charged, at most (\d+) of (\d+), (\d+) waiting)"
                                  R"((?:, forced past the bound by at most (\d+))?;)");
    static const std::regex totals(R"(all: (\d+) bytes charged, at most (\d+) of (\d+))"
                                   R"((?:, forced past the bound by at most (\d+))?; requests of users: (\d+) )"
                                   R"(dispatched, (\d+) dropped as their peer had gone; status lists built: (\d+))");
    static const std::regex heap(R"(; heap: (\d+) bytes in use, (\d+) at rest, (\d+) above rest not charged, )"
                                 R"(at most (\d+)(;|$))");
    Accounting accounting;
    Pool* pools[] = {&accounting.sessionless, &accounting.sessionUsers, &accounting.agents};
    std::size_t index = 0;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pool); it != std::sregex_iterator(); ++it) {
        if (index >= std::size(pools))
            return std::nullopt;
        const std::smatch& match = *it;
        *pools[index++] = Pool{number(match[1]), number(match[2]), number(match[3]), number(match[4]), number(match[5]),
                               match[6].matched ? number(match[6]) : 0};
    }
    std::smatch match;
    if (index != std::size(pools) || !std::regex_search(line, match, totals))
        return std::nullopt;
    accounting.bytes = number(match[1]);
    accounting.peak = number(match[2]);
    accounting.limit = number(match[3]);
    accounting.forcedBeyond = match[4].matched ? number(match[4]) : 0;
    accounting.dispatched = number(match[5]);
    accounting.dropped = number(match[6]);
    accounting.statusLists = number(match[7]);
    if (std::regex_search(line, match, heap)) {
        accounting.heapInUse = number(match[1]);
        accounting.heapRest = number(match[2]);
        accounting.uncovered = number(match[3]);
        accounting.mostUncovered = number(match[4]);
    }
    return accounting;
}

std::vector<std::string> Accounting::faults() const
{
    std::vector<std::string> found;
    auto within = [&](const std::string& what, std::size_t held, std::size_t bound) {
        if (held > bound)
            found.push_back(what + " " + std::to_string(held) + " bytes, above its bound of " + std::to_string(bound));
    };
    const std::pair<const char*, const Pool*> named[] = {
        {"users without a session", &sessionless}, {"users in a session", &sessionUsers}, {"agents", &agents}};
    // A pool's bound is on what its users hold beyond their reserves, as
    // its peak counts; what they are charged now includes the reserves.
    for (const auto& [name, each] : named)
        within(std::string("charged to ") + name + " beyond their reserves at most:", each->peak,
               each->limit + each->forcedBeyond);
    within("charged to all now:", bytes, limit + forcedBeyond);
    within("charged to all at most:", peak, limit + forcedBeyond);
    if (uncovered && *uncovered > uncoveredSlack)
        found.push_back("heap above rest charged to nobody now: " + mebibytes(*uncovered) + ", more than the slack of " +
                        mebibytes(uncoveredSlack));
    if (mostUncovered && *mostUncovered > uncoveredSlack)
        found.push_back("heap above rest charged to nobody at most: " + mebibytes(*mostUncovered) +
                        ", more than the slack of " + mebibytes(uncoveredSlack));
    return found;
}

} // namespace tallowick::test
