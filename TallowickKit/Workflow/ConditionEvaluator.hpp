#pragma once

#include "TallowickKit/Model/Condition.hpp"
#include "TallowickKit/Workflow/SystemProbe.hpp"

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tallowick {

// Decides whether a condition holds on this machine now, asking the probe
// one leaf at a time. Members of "all" and "any" are awaited in order and
// stop as soon as the answer is settled, so a script or a network test runs
// only when its answer can matter. Trees (references included) are followed
// 32 levels deep at most; deeper nodes are false.
class ConditionEvaluator {
public:
    ConditionEvaluator(std::shared_ptr<SystemProbe> probe, std::map<std::string, Condition> named);

    // Each call keeps its own copy of the evaluator, so the evaluator may go
    // before the returned coroutine finishes.
    asio::awaitable<bool> evaluate(Condition condition) const;
    asio::awaitable<bool> evaluate(ConditionLeaf leaf) const;

    std::shared_ptr<SystemProbe> probe;
    std::map<std::string, Condition> named;  // by NamedCondition.id, exact
};

enum class VersionOrder { ascending, same, descending };

// Numeric, component-wise comparison of version texts: "14.10" is above
// "14.9", "14.2" equals "14.2.0", "build 1.2-beta3" reads as 1, 2, 3.
namespace VersionCompare {
VersionOrder compare(std::string_view a, std::string_view b);
bool satisfies(std::string_view a, CompareOperator op, std::string_view b);
} // namespace VersionCompare

} // namespace tallowick
