/*
 * Evaluates condition trees against a SystemProbe as asio coroutines, and compares version texts
 * by their numbers. evaluate copies the evaluator and the condition into the frame of
 * evaluateRoot, which walks the tree by pointers into that copy. "all" and "any" stop at the first
 * element that decides the result, references are looked up in the named map, and each leaf
 * becomes one probe query. VersionCompare turns each text into its numeric runs and compares them
 * place by place.
 */
#include "TallowickKit/Workflow/ConditionEvaluator.hpp"

#include "TallowickKit/Platform/UserDatabase.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <vector>

namespace tallowick {

namespace {

// Nodes at depths 0 to 31 are evaluated; anything deeper, such as a reference cycle, counts as
// false instead of recursing without end.
constexpr int deepestLevel = 31;

// The whole text as a floating-point number in the C locale; blanks around
// it make it no number.
std::optional<double> parseNumber(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const unsigned char first = static_cast<unsigned char>(text->front());
    // strtod would skip leading blanks, so they are refused here; trailing blanks fail the end
    // check below.
    if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    // The C locale is created once and makes '.' the decimal point whatever the process locale is.
    // strtod_l also reads forms such as inf and hexadecimal floats.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    char* end = nullptr;
    const double value = ::strtod_l(text->c_str(), &end, cLocale);
    if (end != text->c_str() + text->size()) return std::nullopt;
    return value;
}

// A missing or non-numeric leaf value makes the leaf false.
bool numericLeaf(double measured, const ConditionLeaf& leaf) {
    auto wanted = parseNumber(leaf.value);
    if (!wanted) return false;
    return compare(leaf.op, measured, *wanted);
}

bool versionLeaf(const std::string& measured, const ConditionLeaf& leaf) {
    if (!leaf.value) return false;
    return VersionCompare::satisfies(measured, leaf.op, *leaf.value);
}

// The probe and the leaf belong to the awaiting caller's frame.
asio::awaitable<bool> evaluateLeaf(SystemProbe& probe, const ConditionLeaf& leaf) {
    switch (leaf.type) {
    case ConditionType::osVersion:
        co_return leaf.value && versionLeaf(probe.osVersion(), leaf);
    case ConditionType::fileExists:
        co_return leaf.path && probe.fileExists(expandTilde(*leaf.path));
    // Without minVersion, being installed is enough. Otherwise the installed version must not
    // order before minVersion, so version 2.0 passes a minimum of 2.
    case ConditionType::appInstalled: {
        auto installed = probe.installedAppVersion(leaf.bundleID, leaf.path);
        if (!installed) co_return false;
        if (!leaf.minVersion) co_return true;
        co_return VersionCompare::compare(*installed, *leaf.minVersion) != VersionOrder::ascending;
    }
    case ConditionType::profileInstalled:
        if (!leaf.identifier) co_return false;
        co_return co_await probe.profileInstalled(*leaf.identifier);
    case ConditionType::processRunning:
        co_return leaf.name && probe.processRunning(*leaf.name);
    case ConditionType::script: {
        if (!leaf.scriptID) co_return false;
        // Only exit status 0 counts as met.
        auto status = co_await probe.runScript(*leaf.scriptID);
        co_return status == 0;
    }
    case ConditionType::network:
        if (!leaf.network) co_return false;
        co_return co_await probe.networkMatches(*leaf.network);
    case ConditionType::uptimeDays:
        co_return leaf.value && numericLeaf(probe.uptimeDays(), leaf);
    case ConditionType::diskFreeGB:
        co_return leaf.value && numericLeaf(probe.diskFreeGB(), leaf);
    case ConditionType::batteryPercent: {
        if (!leaf.value) co_return false;
        // A machine without a battery reading fails the leaf, whatever the operator.
        auto percent = probe.batteryPercent();
        co_return percent && numericLeaf(*percent, leaf);
    }
    case ConditionType::onACPower:
        co_return probe.onACPower();
    case ConditionType::consoleUserIn: {
        // With no console user the leaf fails; otherwise the name must match an entry of users
        // exactly.
        auto user = probe.consoleUser();
        co_return user && std::find(leaf.users.begin(), leaf.users.end(), *user) != leaf.users.end();
    }
    case ConditionType::always:
        co_return true;
    case ConditionType::never:
        co_return false;
    }
    // Reached only for a type value outside the cases above.
    co_return false;
}

// The nodes are borrowed from the frame of evaluateRoot, which awaits every
// level below it, so they stay alive for the whole walk.
asio::awaitable<bool> evaluateNode(const ConditionEvaluator* self, const Condition* condition, int depth) {
    // Depth rises by one for each level and for each reference followed. A branch cut off here
    // counts as false, and a not above it turns that into true.
    if (depth > deepestLevel) co_return false;
    if (const auto* ref = std::get_if<ConditionRef>(&condition->node)) {
        auto found = self->named.find(ref->name);
        if (found == self->named.end()) co_return false;
        co_return co_await evaluateNode(self, &found->second, depth + 1);
    }
    if (const auto* leaf = std::get_if<ConditionLeaf>(&condition->node))
        co_return co_await evaluateLeaf(*self->probe, *leaf);
    if (const auto* all = std::get_if<ConditionAll>(&condition->node)) {
        for (const Condition& element : all->elements) {
            if (!co_await evaluateNode(self, &element, depth + 1)) co_return false;
        }
        co_return true;
    }
    if (const auto* any = std::get_if<ConditionAny>(&condition->node)) {
        for (const Condition& element : any->elements) {
            if (co_await evaluateNode(self, &element, depth + 1)) co_return true;
        }
        co_return false;
    }
    if (const auto* negation = std::get_if<ConditionNot>(&condition->node)) {
        // A not without an element is false.
        if (!negation->element) co_return false;
        co_return !co_await evaluateNode(self, negation->element.get(), depth + 1);
    }
    co_return false;
}

// Taking the evaluator and the condition by value keeps both in this frame, so the caller's
// objects may go away once the awaitable is made. The copied shared_ptr keeps the probe alive.
asio::awaitable<bool> evaluateRoot(ConditionEvaluator self, Condition condition) {
    // A null probe makes every condition false.
    if (!self.probe) co_return false;
    co_return co_await evaluateNode(&self, &condition, 0);
}

asio::awaitable<bool> evaluateOneLeaf(std::shared_ptr<SystemProbe> probe, ConditionLeaf leaf) {
    if (!probe) co_return false;
    co_return co_await evaluateLeaf(*probe, leaf);
}

// The numeric runs of a version text that read as 64-bit decimal integers.
std::vector<std::int64_t> versionNumbers(std::string_view text) {
    std::vector<std::int64_t> numbers;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    // ICU indexes with int32_t, so a longer text is cut at INT32_MAX bytes.
    const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::string run;
    bool asciiOnly = true;
    auto endRun = [&] {
        if (!run.empty() && asciiOnly) {
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
            if (ec == std::errc{} && end == run.data() + run.size()) numbers.push_back(value);
        }
        run.clear();
        asciiOnly = true;
    };
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        // An invalid UTF-8 sequence yields a negative c, which is taken as unassigned and so ends
        // a run.
        U8_NEXT(s, i, length, c);
        const int8_t category = c < 0 ? static_cast<int8_t>(U_UNASSIGNED) : u_charType(c);
        // Any Unicode number joins a run. endRun drops a run whole if it holds a non-ASCII number
        // or is too large for int64, and a dropped run takes no place, so the numbers after it
        // move forward. "1.2beta3" gives 1, 2, 3.
        const bool numeric = category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
                             category == U_OTHER_NUMBER;
        if (!numeric) {
            endRun();
            continue;
        }
        if (c > 0x7F) asciiOnly = false;
        run.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    endRun();
    return numbers;
}

} // namespace

ConditionEvaluator::ConditionEvaluator(std::shared_ptr<SystemProbe> probe, std::map<std::string, Condition> named)
    : probe(std::move(probe)), named(std::move(named)) {}

asio::awaitable<bool> ConditionEvaluator::evaluate(Condition condition) const {
    // evaluate is not a coroutine itself: evaluateRoot copies *this and the condition into its own
    // frame when it is called here.
    return evaluateRoot(*this, std::move(condition));
}

asio::awaitable<bool> ConditionEvaluator::evaluate(ConditionLeaf leaf) const {
    return evaluateOneLeaf(probe, std::move(leaf));
}

VersionOrder VersionCompare::compare(std::string_view a, std::string_view b) {
    const std::vector<std::int64_t> left = versionNumbers(a);
    const std::vector<std::int64_t> right = versionNumbers(b);
    // Missing places count as 0, so "1.2" equals "1.2.0" and "" equals "0". "1.10" orders after
    // "1.9" because 10 > 9.
    const std::size_t count = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t l = i < left.size() ? left[i] : 0;
        const std::int64_t r = i < right.size() ? right[i] : 0;
        if (l < r) return VersionOrder::ascending;
        if (l > r) return VersionOrder::descending;
    }
    return VersionOrder::same;
}

bool VersionCompare::satisfies(std::string_view a, CompareOperator op, std::string_view b) {
    const VersionOrder order = compare(a, b);
    switch (op) {
    case CompareOperator::eq: return order == VersionOrder::same;
    case CompareOperator::ne: return order != VersionOrder::same;
    case CompareOperator::lt: return order == VersionOrder::ascending;
    // le and ge are the negations of the opposite strict orders.
    case CompareOperator::le: return order != VersionOrder::descending;
    case CompareOperator::gt: return order == VersionOrder::descending;
    case CompareOperator::ge: return order != VersionOrder::ascending;
    }
    return false;
}

} // namespace tallowick
