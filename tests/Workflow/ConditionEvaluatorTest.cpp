/*
 * Tests the condition evaluator against a scripted probe. Each test sets the fake probe's answers,
 * builds a condition tree with the small helpers below, and runs the evaluator's coroutine to its
 * end on a private event loop. It then checks both the boolean result and the ordered list of
 * probe calls the evaluation made. That call list is what proves short-circuiting, the depth
 * limit, and that always, never and reference nodes consult nothing. The probe belongs to the
 * fixture and keeps its call list across evaluations until a test clears it. The last two tests
 * check version ordering and operator satisfaction directly.
 */
#include "TallowickKit/Workflow/ConditionEvaluator.hpp"

#include "TallowickKit/Platform/UserDatabase.hpp"

#include "Workflow/AwaitableTestSupport.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace tallowick {
namespace {

using testing::runAwaitable;

// A scripted machine that records every question it is asked.
class FakeProbe final : public SystemProbe {
public:
    // Default answers for the fake machine: OS 14.0.0, 3 days up, 120 GB free, on AC power, no
    // battery and nobody at the console until a test sets them.
    std::string os = "14.0.0";
    std::set<std::string> files;
    std::optional<std::string> appVersion;
    std::set<std::string> profiles;
    std::set<std::string> processes;
    // A script id missing from this map and an id mapped to nullopt both make runScript yield no
    // status.
    std::map<std::string, std::optional<std::int32_t>> scripts;
    bool network = false;
    double uptime = 3;
    double disk = 120;
    std::optional<double> battery;
    bool ac = true;
    std::optional<std::string> user;
    // One entry per probe method call, in call order: the method name, then its arguments
    // separated by spaces.
    std::vector<std::string> calls;

    // The comma operator records the call first and then yields the field, so every getter logs
    // before it answers.
    std::string osVersion() override { return note("osVersion"), os; }
    bool fileExists(const std::string& path) override { return note("fileExists " + path), files.count(path) > 0; }
    std::optional<std::string> installedAppVersion(const std::optional<std::string>& bundleID,
                                                   const std::optional<std::string>& path) override {
        // A dash stands in for an absent argument, so the logged line always has the name and two
        // words after it.
        note("installedAppVersion " + bundleID.value_or("-") + " " + path.value_or("-"));
        return appVersion;
    }
    asio::awaitable<bool> profileInstalled(std::string identifier) override {
        note("profileInstalled " + identifier);
        co_return profiles.count(identifier) > 0;
    }
    bool processRunning(const std::string& name) override { return note("processRunning " + name), processes.count(name) > 0; }
    asio::awaitable<std::optional<std::int32_t>> runScript(std::string scriptID) override {
        note("runScript " + scriptID);
        auto found = scripts.find(scriptID);
        co_return found == scripts.end() ? std::nullopt : found->second;
    }
    // The match passed in is ignored; the answer is always the network field.
    asio::awaitable<bool> networkMatches(NetworkMatch) override {
        note("networkMatches");
        co_return network;
    }
    double uptimeDays() override { return note("uptimeDays"), uptime; }
    double diskFreeGB() override { return note("diskFreeGB"), disk; }
    std::optional<double> batteryPercent() override { return note("batteryPercent"), battery; }
    bool onACPower() override { return note("onACPower"), ac; }
    std::optional<std::string> consoleUser() override { return note("consoleUser"), user; }

private:
    void note(std::string call) { calls.push_back(std::move(call)); }
};

// Builds a bare leaf with only type, operator and value set; the operator defaults to ge, as the
// evaluator's reader does.
ConditionLeaf leafOf(ConditionType type, std::optional<std::string> value = std::nullopt,
                     CompareOperator op = CompareOperator::ge) {
    ConditionLeaf leaf;
    leaf.type = type;
    leaf.op = op;
    leaf.value = std::move(value);
    return leaf;
}

Condition leaf(ConditionType type, std::optional<std::string> value = std::nullopt,
               CompareOperator op = CompareOperator::ge) {
    return Condition::leaf(leafOf(type, std::move(value), op));
}

// A script leaf carries its id in scriptID; its value and operator stay at their defaults.
Condition script(const std::string& id) {
    ConditionLeaf l = leafOf(ConditionType::script);
    l.scriptID = id;
    return Condition::leaf(l);
}

class ConditionEvaluatorTest : public ::testing::Test {
protected:
    // Builds a fresh evaluator over the shared probe for every call, so named conditions never
    // carry over between evaluations.
    bool evaluate(const Condition& condition, std::map<std::string, Condition> named = {}) {
        ConditionEvaluator evaluator(probe, std::move(named));
        return runAwaitable(evaluator.evaluate(condition));
    }
    // Evaluates a single leaf directly, without a condition tree and with no named conditions.
    bool evaluate(const ConditionLeaf& l) {
        ConditionEvaluator evaluator(probe, {});
        return runAwaitable(evaluator.evaluate(l));
    }
    // Shared because the evaluator takes the probe, while the fixture keeps its own handle to
    // inspect the recorded calls.
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
};

// An empty all is true and an empty any is false. A reference to an unknown name is false, so its
// negation is true. Names match exactly, including case. None of these cases reach the probe.
TEST_F(ConditionEvaluatorTest, EmptyListsAndMissingReferences) {
    EXPECT_TRUE(evaluate(Condition::all({})));
    EXPECT_FALSE(evaluate(Condition::any({})));
    EXPECT_FALSE(evaluate(Condition::negation(Condition::all({}))));
    EXPECT_FALSE(evaluate(Condition::ref("missing")));
    EXPECT_FALSE(evaluate(Condition::ref("missing"), {{"other", leaf(ConditionType::always)}}));
    EXPECT_TRUE(evaluate(Condition::negation(Condition::ref("missing"))));
    EXPECT_TRUE(evaluate(Condition::ref("yes"), {{"yes", leaf(ConditionType::always)}}));
    EXPECT_FALSE(evaluate(Condition::ref("Yes"), {{"yes", leaf(ConditionType::always)}}));  // exact keys
    EXPECT_TRUE(probe->calls.empty());
}

TEST_F(ConditionEvaluatorTest, ASelfReferenceEndsAtTheDepthLimit) {
    // A name that refers to itself ends as false instead of recursing without end.
    EXPECT_FALSE(evaluate(Condition::ref("loop"), {{"loop", Condition::ref("loop")}}));
    // Two names referring to each other, under a negation: still finite.
    std::map<std::string, Condition> pair{{"a", Condition::ref("b")}, {"b", Condition::ref("a")}};
    // The a to b to a cycle ends as false at the depth limit, so negating it gives true.
    EXPECT_TRUE(evaluate(Condition::negation(Condition::ref("a")), pair));
}

// Depth counts from the root at 0. A leaf at depth 31 is still evaluated, so the probe sees one
// onACPower call. A node at depth 32 yields false without asking anything.
TEST_F(ConditionEvaluatorTest, DepthLimit) {
    // A chain of n nested "all" nodes around a leaf puts the leaf at depth n.
    auto chain = [](int levels, Condition inner) {
        for (int i = 0; i < levels; ++i) inner = Condition::all({inner});
        return inner;
    };
    EXPECT_TRUE(evaluate(chain(31, leaf(ConditionType::onACPower))));
    EXPECT_EQ(probe->calls.size(), 1u);
    probe->calls.clear();
    EXPECT_FALSE(evaluate(chain(32, leaf(ConditionType::onACPower))));
    EXPECT_TRUE(probe->calls.empty());  // the node at depth 32 asks nothing
    // A "not" at depth 31 over a node at depth 32 is true.
    EXPECT_TRUE(evaluate(chain(31, Condition::negation(leaf(ConditionType::always)))));
    EXPECT_FALSE(evaluate(chain(30, Condition::negation(leaf(ConditionType::always)))));
    EXPECT_TRUE(probe->calls.empty());
}

// An all stops at its first false member and an any at its first true one. A negation inside an
// all still runs, because a passing first member settles nothing. An any whose members all fail
// asks every one, including a script the probe does not know.
TEST_F(ConditionEvaluatorTest, MembersStopOnceTheAnswerIsSettled) {
    probe->scripts = {{"pass", 0}, {"fail", 3}};
    EXPECT_FALSE(evaluate(Condition::all({script("fail"), script("pass")})));
    EXPECT_EQ(probe->calls, (std::vector<std::string>{"runScript fail"}));
    probe->calls.clear();
    EXPECT_TRUE(evaluate(Condition::any({script("pass"), script("fail")})));
    EXPECT_EQ(probe->calls, (std::vector<std::string>{"runScript pass"}));
    probe->calls.clear();
    EXPECT_TRUE(evaluate(Condition::all({script("pass"), Condition::negation(script("fail"))})));
    EXPECT_EQ(probe->calls, (std::vector<std::string>{"runScript pass", "runScript fail"}));
    probe->calls.clear();
    EXPECT_FALSE(evaluate(Condition::any({script("fail"), script("missing")})));
    EXPECT_EQ(probe->calls, (std::vector<std::string>{"runScript fail", "runScript missing"}));
}

// Exit status 0 is true. Any other status, no status, or a leaf without a script id is false.
TEST_F(ConditionEvaluatorTest, ScriptLeaves) {
    probe->scripts = {{"zero", 0}, {"three", 3}, {"none", std::nullopt}};
    EXPECT_TRUE(evaluate(script("zero")));
    EXPECT_FALSE(evaluate(script("three")));
    EXPECT_FALSE(evaluate(script("none")));
    EXPECT_FALSE(evaluate(leafOf(ConditionType::script)));  // no script id
}

// The probe value sits on the left of the comparison. For example, uptime 3 lt 3.5 is true and 3
// le 2.9 is false. The value text must be a whole number: "2e1" reads as 20 and "+19" as 19, while
// blanks, units, words and empty text make the leaf false.
TEST_F(ConditionEvaluatorTest, NumericLeaves) {
    probe->uptime = 3;
    probe->disk = 20;
    struct Case {
        const char* what;
        ConditionType type;
        std::optional<std::string> value;
        CompareOperator op;
        bool holds;
    };
    using enum CompareOperator;
    const Case cases[] = {
        {"uptime ge", ConditionType::uptimeDays, "3", ge, true},
        {"uptime gt", ConditionType::uptimeDays, "3", gt, false},
        {"uptime lt", ConditionType::uptimeDays, "3.5", lt, true},
        {"uptime le", ConditionType::uptimeDays, "2.9", le, false},
        {"uptime eq with decimal", ConditionType::uptimeDays, "3.0", eq, true},
        {"uptime ne", ConditionType::uptimeDays, "3", ne, false},
        {"disk with exponent", ConditionType::diskFreeGB, "2e1", eq, true},
        {"disk with a sign", ConditionType::diskFreeGB, "+19", gt, true},
        {"no value", ConditionType::diskFreeGB, std::nullopt, ge, false},
        {"a blank before the number", ConditionType::diskFreeGB, " 10", ge, false},
        {"a blank after the number", ConditionType::diskFreeGB, "10 ", ge, false},
        {"a word", ConditionType::diskFreeGB, "ten", ge, false},
        {"empty", ConditionType::diskFreeGB, "", ge, false},
        {"a number with a unit", ConditionType::diskFreeGB, "10GB", ge, false},
        {"not a number is unequal to everything", ConditionType::diskFreeGB, "nan", ne, true},
    };
    // The trace names the failing case, since all cases share one loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(evaluate(leafOf(c.type, c.value, c.op)), c.holds);
    }
}

// Without a battery, every comparison is false, ne included. A reading of 42.5 is lt 50. A missing
// value is false. An onACPower leaf follows only the probe's flag.
TEST_F(ConditionEvaluatorTest, BatteryLeaves) {
    EXPECT_FALSE(evaluate(leafOf(ConditionType::batteryPercent, "50", CompareOperator::ne)));  // no battery
    EXPECT_FALSE(evaluate(leafOf(ConditionType::batteryPercent, "50", CompareOperator::lt)));
    probe->battery = 42.5;
    EXPECT_TRUE(evaluate(leafOf(ConditionType::batteryPercent, "50", CompareOperator::lt)));
    EXPECT_FALSE(evaluate(leafOf(ConditionType::batteryPercent, std::nullopt, CompareOperator::lt)));
    probe->ac = false;
    EXPECT_FALSE(evaluate(leafOf(ConditionType::onACPower, "1", CompareOperator::eq)));  // op and value ignored
}

// OS versions compare as versions, not numbers or text. For example, 14.0.0 equals 14 and 14.0, so
// ge holds and gt does not. A leaf with no value is false.
TEST_F(ConditionEvaluatorTest, OsVersionLeaves) {
    probe->os = "14.0.0";
    EXPECT_TRUE(evaluate(leafOf(ConditionType::osVersion, "14")));  // ge, the reader's default
    EXPECT_FALSE(evaluate(leafOf(ConditionType::osVersion, "14", CompareOperator::gt)));
    EXPECT_TRUE(evaluate(leafOf(ConditionType::osVersion, "14.0", CompareOperator::eq)));
    EXPECT_TRUE(evaluate(leafOf(ConditionType::osVersion, "14.1", CompareOperator::lt)));
    EXPECT_FALSE(evaluate(leafOf(ConditionType::osVersion)));
}

// An app leaf is false when no version is found. With no minVersion, any version passes. Otherwise
// the installed version must be at least minVersion: 1.9.9 and 0 fail against 2.0, 2.0.0 passes,
// and 0 passes against 0.0 because they order the same.
TEST_F(ConditionEvaluatorTest, AppLeaves) {
    ConditionLeaf app = leafOf(ConditionType::appInstalled, std::nullopt, CompareOperator::lt);
    app.bundleID = "org.example.Tool";
    app.path = "~/tool.desktop";
    EXPECT_FALSE(evaluate(app));  // not installed
    EXPECT_EQ(probe->calls.back(), "installedAppVersion org.example.Tool ~/tool.desktop");  // path unexpanded
    probe->appVersion = "1.9.9";
    EXPECT_TRUE(evaluate(app));  // no minimum: any version; the operator plays no part
    app.minVersion = "2.0";
    EXPECT_FALSE(evaluate(app));
    probe->appVersion = "2.0.0";
    EXPECT_TRUE(evaluate(app));
    probe->appVersion = "0";
    EXPECT_FALSE(evaluate(app));
    app.minVersion = "0.0";
    EXPECT_TRUE(evaluate(app));
}

TEST_F(ConditionEvaluatorTest, FileProfileProcessNetworkAndUserLeaves) {
    // The effective user's home from the user database is what a leading tilde in a file path must
    // expand to.
    const std::string home = lookupUser(static_cast<uint32_t>(::geteuid()))->home;
    probe->files = {home + "/Library/flag", "/etc/flag"};
    probe->profiles = {"com.example.wifi"};
    probe->processes = {"Finder"};
    probe->network = true;

    ConditionLeaf file = leafOf(ConditionType::fileExists);
    // A file leaf without a path is false.
    EXPECT_FALSE(evaluate(file));
    file.path = "~/Library/flag";
    EXPECT_TRUE(evaluate(file));
    // Unlike the app leaf's path, a file path has its tilde expanded before the probe is asked.
    EXPECT_EQ(probe->calls.back(), "fileExists " + home + "/Library/flag");
    file.path = "/etc/flag";
    EXPECT_TRUE(evaluate(file));

    ConditionLeaf profile = leafOf(ConditionType::profileInstalled);
    EXPECT_FALSE(evaluate(profile));
    profile.identifier = "com.example.wifi";
    EXPECT_TRUE(evaluate(profile));

    ConditionLeaf process = leafOf(ConditionType::processRunning);
    EXPECT_FALSE(evaluate(process));
    // Process names match case-sensitively.
    process.name = "finder";
    EXPECT_FALSE(evaluate(process));
    process.name = "Finder";
    EXPECT_TRUE(evaluate(process));

    ConditionLeaf network = leafOf(ConditionType::network);
    EXPECT_FALSE(evaluate(network));
    // The last recorded call is still the earlier processRunning, which shows a network leaf
    // without a match never reaches the probe.
    EXPECT_EQ(probe->calls.back(), "processRunning Finder");  // no match: the probe is not asked
    // Once a match is present, the probe's answer alone decides the leaf.
    network.network = NetworkMatch{{NetworkRule{}}, true};
    EXPECT_TRUE(evaluate(network));

    ConditionLeaf users = leafOf(ConditionType::consoleUserIn);
    users.users = {"sam", "alex"};
    // No console user makes the leaf false. Names in the list match exactly, so Alex does not
    // match alex.
    EXPECT_FALSE(evaluate(users));  // the login window
    probe->user = "alex";
    EXPECT_TRUE(evaluate(users));
    probe->user = "Alex";
    EXPECT_FALSE(evaluate(users));
}

TEST_F(ConditionEvaluatorTest, AlwaysAndNeverAskNothing) {
    EXPECT_TRUE(evaluate(leaf(ConditionType::always)));
    EXPECT_FALSE(evaluate(leaf(ConditionType::never)));
    EXPECT_TRUE(probe->calls.empty());
}

TEST_F(ConditionEvaluatorTest, TheEvaluatorMayGoBeforeItsAnswer) {
    // The temporary evaluator is destroyed before the coroutine runs, so the coroutine must keep
    // what it needs. The probe is consulted only when the coroutine runs, which is why the script
    // answer set afterwards is the one seen.
    asio::awaitable<bool> pending = ConditionEvaluator(probe, {{"x", leaf(ConditionType::always)}})
                                        .evaluate(Condition::all({Condition::ref("x"), script("none")}));
    probe->scripts = {{"none", 0}};
    EXPECT_TRUE(runAwaitable(std::move(pending)));
}

// Versions compare by their runs of ASCII digits, taken as numbers, with missing parts counting as
// zero. So 14.10 is above 14.9, "build 1.2-beta3" reads as 1.2.3, empty text equals 0, and "v2" is
// below "v10".
TEST(VersionCompare, Orderings) {
    struct Case {
        const char* a;
        const char* b;
        VersionOrder order;
    };
    const Case cases[] = {
        {"14.2", "14.2.0", VersionOrder::same},
        {"14.10", "14.9", VersionOrder::descending},
        {"build 1.2-beta3", "1.2.3", VersionOrder::same},
        {"", "0", VersionOrder::same},
        {"15", "14.7.1", VersionOrder::descending},
        {"1.9.9", "2.0", VersionOrder::ascending},
        {"1..2", "1.2", VersionOrder::same},
        {"99999999999999999999.1", "1", VersionOrder::same},  // a run too long for 64 bits is dropped
        {"\xD9\xA1\xD9\xA2.5", "5", VersionOrder::same},          // Arabic-Indic digits are numbers but unreadable
        {"v2", "v10", VersionOrder::ascending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(VersionCompare::compare(c.a, c.b), c.order);
    }
}

TEST(VersionCompare, Satisfies) {
    using enum CompareOperator;
    EXPECT_TRUE(VersionCompare::satisfies("14.0.0", ge, "14"));
    EXPECT_FALSE(VersionCompare::satisfies("14.0.0", gt, "14"));
    EXPECT_TRUE(VersionCompare::satisfies("14.0.0", le, "14"));
    EXPECT_TRUE(VersionCompare::satisfies("13.9", lt, "14"));
    EXPECT_TRUE(VersionCompare::satisfies("14.0.1", ne, "14"));
    EXPECT_TRUE(VersionCompare::satisfies("14", eq, "14.0.0.0"));
}

} // namespace
} // namespace tallowick
