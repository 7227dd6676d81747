#pragma once

// Conditions: tests of the machine's state written by administrators, for a
// workflow's eligibility and completion and as named conditions that others
// refer to. This file holds the records and their document forms; evaluating
// them against the machine belongs to the workflow engine.
//
//   "Eligibility": "on-corp-network"                       a reference
//   "Eligibility": {"Type": "diskFreeGB", "Value": 20}      a leaf (op >=)
//   "Condition": {"All": ["a", {"Not": {"Type": "onACPower"}}]}

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallowick {

// A comparison of the value measured on the machine (left) with a leaf's
// value (right).
enum class CompareOperator { eq, ne, lt, le, gt, ge };

inline constexpr std::array<CompareOperator, 6> allCompareOperators = {
    CompareOperator::eq, CompareOperator::ne, CompareOperator::lt,
    CompareOperator::le, CompareOperator::gt, CompareOperator::ge};

// "==", "!=", "<", "<=", ">", ">=": the written form.
std::string_view rawValue(CompareOperator op);
// Exactly one of the six symbols, or none. Documents go through
// readCompareOperator, which also takes "=", "eq", "LE" and the like.
std::optional<CompareOperator> compareOperatorFromRawValue(std::string_view text);

// The operands are never swapped: compare(lt, 3, 5) is true.
template <class T>
bool compare(CompareOperator op, const T& left, const T& right)
{
    switch (op) {
    case CompareOperator::eq: return left == right;
    case CompareOperator::ne: return !(left == right);
    case CompareOperator::lt: return left < right;
    case CompareOperator::le: return left <= right;
    case CompareOperator::gt: return left > right;
    case CompareOperator::ge: return left >= right;
    }
    return false;
}

enum class ConditionType {
    osVersion,
    fileExists,
    appInstalled,
    profileInstalled,
    processRunning,
    script,
    network,
    uptimeDays,
    diskFreeGB,
    batteryPercent,
    onACPower,
    consoleUserIn,
    always,
    never,
};

inline constexpr std::array<ConditionType, 14> allConditionTypes = {
    ConditionType::osVersion,      ConditionType::fileExists,     ConditionType::appInstalled,
    ConditionType::profileInstalled, ConditionType::processRunning, ConditionType::script,
    ConditionType::network,        ConditionType::uptimeDays,     ConditionType::diskFreeGB,
    ConditionType::batteryPercent, ConditionType::onACPower,      ConditionType::consoleUserIn,
    ConditionType::always,         ConditionType::never};

std::string_view rawValue(ConditionType type);
// Exact raw value only; a leaf's "Type" is matched without regard to case.
std::optional<ConditionType> conditionTypeFromRawValue(std::string_view text);
// A type read or written on its own, outside a leaf: the exact raw value.
ConditionType readConditionType(const Reader& in);
Value writeConditionType(ConditionType type);

// One network test; each present field is one requirement, all must hold.
struct NetworkRule {
    std::optional<std::string> dnsSearchDomain;
    std::optional<std::string> hostReachable;
    std::optional<std::int64_t> port;
    std::optional<std::int64_t> expectHTTPStatus;
    std::optional<std::string> defaultGateway;
    std::optional<std::string> interfaceType;
    std::optional<std::string> ssid;

    bool operator==(const NetworkRule&) const = default;
};

struct NetworkMatch {
    std::vector<NetworkRule> rules;
    bool requireAll = true;  // false: any one rule suffices

    // Whether any rule names a Wi-Fi network, which only an agent can report.
    bool usesSSID() const;

    bool operator==(const NetworkMatch&) const = default;
};

// One test of the machine. Which fields a type uses is the validator's
// concern; the reader keeps whatever is written.
struct ConditionLeaf {
    ConditionType type = ConditionType::always;
    CompareOperator op = CompareOperator::ge;
    std::optional<std::string> value;  // a number in the document is kept as text
    std::optional<std::string> path;
    std::optional<std::string> bundleID;
    std::optional<std::string> minVersion;
    std::optional<std::string> identifier;
    std::optional<std::string> name;
    std::optional<std::string> scriptID;
    std::optional<NetworkMatch> network;
    std::vector<std::string> users;

    bool operator==(const ConditionLeaf&) const = default;
};

struct Condition;

struct ConditionRef {
    std::string name;  // the id of a named condition, resolved by the consumer
    bool operator==(const ConditionRef&) const = default;
};

struct ConditionAll {
    std::vector<Condition> elements;
    bool operator==(const ConditionAll& other) const;
};

struct ConditionAny {
    std::vector<Condition> elements;
    bool operator==(const ConditionAny& other) const;
};

struct ConditionNot {
    // Shared, never mutated: copying a condition shares its subtree.
    std::shared_ptr<const Condition> element;
    const Condition& operand() const { return *element; }
    bool operator==(const ConditionNot& other) const;
};

// A finite tree; references are names, so the tree itself has no cycles.
struct Condition {
    using Node = std::variant<ConditionRef, ConditionLeaf, ConditionAll, ConditionAny, ConditionNot>;
    Node node;

    static Condition ref(std::string name);
    static Condition leaf(ConditionLeaf leaf);
    static Condition all(std::vector<Condition> elements);
    static Condition any(std::vector<Condition> elements);
    static Condition negation(Condition element);

    // Names of every reference, depth first, left to right, duplicates kept;
    // named conditions are not followed.
    std::vector<std::string> references() const;
    // Every leaf in the same order.
    std::vector<ConditionLeaf> leaves() const;

    bool operator==(const Condition& other) const;
};

struct NamedCondition {
    std::string id;
    Condition condition;

    bool operator==(const NamedCondition&) const = default;
};

// Deeper condition trees are refused while reading, so hostile documents
// cannot exhaust the stack of the evaluator or the writer.
inline constexpr int maxConditionNesting = 64;

CompareOperator readCompareOperator(const Reader& in);
Value writeCompareOperator(CompareOperator op);

// The document keys readNetworkRule reads.
extern const RecordKeys networkRuleKeys;
NetworkRule readNetworkRule(const Reader& in);
Value writeNetworkRule(const NetworkRule& rule);

// The document keys readNetworkMatch reads: "All" and "Any"; a map with
// neither is one rule, read with networkRuleKeys.
extern const RecordKeys networkMatchKeys;
NetworkMatch readNetworkMatch(const Reader& in);
Value writeNetworkMatch(const NetworkMatch& match);

// The document keys readConditionLeaf reads.
extern const RecordKeys conditionTestKeys;
ConditionLeaf readConditionLeaf(const Reader& in);
Value writeConditionLeaf(const ConditionLeaf& leaf);

// The document keys readCondition reads: "All", "Any" and "Not"; a map with
// none of them is a test, read with conditionTestKeys.
extern const RecordKeys conditionKeys;
Condition readCondition(const Reader& in);
Value writeCondition(const Condition& condition);

// The document keys readNamedCondition reads: "ID"; the condition's own keys
// share its map.
extern const RecordKeys namedConditionKeys;
NamedCondition readNamedCondition(const Reader& in);
Value writeNamedCondition(const NamedCondition& named);

}  // namespace tallowick

template <>
struct std::hash<tallowick::NetworkRule> {
    std::size_t operator()(const tallowick::NetworkRule& value) const noexcept;
};

template <>
struct std::hash<tallowick::NetworkMatch> {
    std::size_t operator()(const tallowick::NetworkMatch& value) const noexcept;
};

template <>
struct std::hash<tallowick::ConditionLeaf> {
    std::size_t operator()(const tallowick::ConditionLeaf& value) const noexcept;
};

template <>
struct std::hash<tallowick::Condition> {
    std::size_t operator()(const tallowick::Condition& value) const noexcept;
};

template <>
struct std::hash<tallowick::NamedCondition> {
    std::size_t operator()(const tallowick::NamedCondition& value) const noexcept;
};
