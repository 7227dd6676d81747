/*
 * Tests reading, writing and walking Condition trees. In JSON a condition is one of three forms:
 * text naming another condition, a map whose All, Any or Not key combines others, or a leaf map
 * with a Type and type-specific keys such as Operator, Value, Users and Match. The helpers decode
 * with readCondition or readConditionLeaf, and roundTrip writes a condition, prints it as JSON and
 * reads it again. The tests fix error kinds and key paths, case-insensitive type and operator
 * matching, how numbers turn into text, the network match forms, the depth-first walkers, compare,
 * hashing and the nesting limit.
 */
#include "TallowickKit/Model/Condition.hpp"

#include "ModelTestSupport.hpp"

#include <string>

namespace tallowick {
namespace {

// Parses JSON text and decodes it as a whole Condition, whichever of the three forms it has.
Condition conditionFrom(const std::string& json)
{
    Value value = parseJSON(json);
    return readCondition(Reader(value));
}

// Decodes the text straight as a leaf, bypassing the reference and combinator forms.
ConditionLeaf leafFrom(const std::string& json)
{
    Value value = parseJSON(json);
    return readConditionLeaf(Reader(value));
}

using testing::expectDecodingError;
using testing::expectDecodingFailures;

// Writes the condition, prints it as JSON text and reads it again, so numbers and keys must
// survive the text form as well as the Value form.
Condition roundTrip(const Condition& condition)
{
    Value written = writeCondition(condition);
    Value reparsed = parseJSON(toJSON(written));
    return readCondition(Reader(reparsed));
}

// A leaf with only its type set; every other field keeps its default.
ConditionLeaf leafOf(ConditionType type)
{
    ConditionLeaf leaf;
    leaf.type = type;
    return leaf;
}

// Any text, even an empty string, becomes a reference. A map with only a Type becomes a leaf with
// defaults: operator ge, no value and no users.
TEST(Condition, text_reads_as_a_reference_and_type_map_as_a_leaf)
{
    EXPECT_EQ(conditionFrom(R"("corp-network")"), Condition::ref("corp-network"));
    EXPECT_EQ(conditionFrom(R"("")"), Condition::ref(""));

    Condition always = conditionFrom(R"({"Type":"always"})");
    ASSERT_TRUE(std::holds_alternative<ConditionLeaf>(always.node));
    const ConditionLeaf& leaf = std::get<ConditionLeaf>(always.node);
    EXPECT_EQ(leaf.type, ConditionType::always);
    EXPECT_EQ(leaf.op, CompareOperator::ge);
    EXPECT_FALSE(leaf.value);
    EXPECT_TRUE(leaf.users.empty());
}

// When several combinator keys are present, All is taken before Any, and Not before Type. A Not
// beside a bogus Type reads fine because Type is never looked at. An empty All stays an empty All.
TEST(Condition, only_the_first_of_all_any_not_is_read)
{
    EXPECT_EQ(conditionFrom(R"({"Any":["b"],"All":["a"]})"), Condition::all({Condition::ref("a")}));
    EXPECT_EQ(conditionFrom(R"({"Type":"bogus","Not":"a"})"), Condition::negation(Condition::ref("a")));
    EXPECT_EQ(conditionFrom(R"({"All":[]})"), Condition::all({}));
    // A null "All" counts as absent.
    EXPECT_EQ(conditionFrom(R"({"All":null,"Any":["x"]})"), Condition::any({Condition::ref("x")}));
}

TEST(Condition, reading_failures_name_the_place)
{
    // Paths are dotted and indexed. "All[0].Type" is the type of All's first element, and
    // "Match.Port" is a key inside a network leaf. A map with none of All, Any, Not or Type
    // reports Type missing. A port given as the text "443" is refused, not converted. Type is
    // checked before Operator.
    expectDecodingFailures(
        {
        {"only unknown keys need a type", R"({"Foo":1})", DecodingErrorKind::keyNotFound,
         "Type: required key missing"},
        {"All must hold a list", R"({"All":{"Type":"always"}})", DecodingErrorKind::typeMismatch,
         "All: expected Array"},
        {"Any must hold a list", R"({"Any":"a"})", DecodingErrorKind::typeMismatch, "Any: expected Array"},
        {"Not holds one condition", R"({"Not":["a"]})", DecodingErrorKind::typeMismatch,
         "Not: expected Dictionary"},
        {"a number is no condition", "42", DecodingErrorKind::typeMismatch, ": expected Dictionary"},
        {"unknown type quoted as written", R"({"All":[{"Type":"osVersions"}]})",
         DecodingErrorKind::dataCorrupted, "All[0].Type: Unknown condition type 'osVersions'"},
        {"a blank is not trimmed", R"({"Type":"always "})", DecodingErrorKind::dataCorrupted,
         "Type: Unknown condition type 'always '"},
        {"operator spelled backwards", R"({"Type":"diskFreeGB","Operator":"=<"})",
         DecodingErrorKind::dataCorrupted, "Operator: Unknown operator '=<'"},
        {"operator must be text", R"({"Type":"diskFreeGB","Operator":1})", DecodingErrorKind::typeMismatch,
         "Operator: expected String"},
        {"path must be text", R"({"Type":"fileExists","Path":["/a"]})", DecodingErrorKind::typeMismatch,
         "Path: expected String"},
        {"port must be an integer", R"({"Type":"network","Match":{"HostReachable":"h","Port":"443"}})",
         DecodingErrorKind::typeMismatch, "Match.Port: expected Int"},
        {"type is read before the operator", R"({"Type":"nope","Operator":"??"})",
         DecodingErrorKind::dataCorrupted, "Type: Unknown condition type 'nope'"},
        },
        [](const std::string& json) { conditionFrom(json); });
}

TEST(Condition, type_is_matched_without_regard_to_case)
{
    // Inside a leaf map, Type is matched without regard to case, with full Unicode folding.
    for (const char* spelling : {"osVersion", "OSVERSION", "osversion", "OsVeRsIoN"}) {
        SCOPED_TRACE(spelling);
        EXPECT_EQ(leafFrom(std::string(R"({"Type":")") + spelling + "\"}").type, ConditionType::osVersion);
    }
    // Full Unicode lower-casing: the Kelvin sign folds to k.
    EXPECT_EQ(leafFrom("{\"Type\":\"NETWOR\u212A\"}").type, ConditionType::network);
    // On its own, outside a leaf, only the exact raw value reads.
    Value upper("OSVERSION");
    // readConditionType used on its own accepts only the exact raw value, so upper-case
    // "OSVERSION" is refused there.
    expectDecodingError([&] { readConditionType(Reader(upper)); }, DecodingErrorKind::dataCorrupted,
                        ": Unknown condition type 'OSVERSION'");
    // Every type must survive writeConditionType and reading back. The next loop checks that each
    // raw value also reads correctly inside a leaf.
    for (ConditionType type : allConditionTypes) {
        Value written = writeConditionType(type);
        EXPECT_EQ(readConditionType(Reader(written)), type);
    }
    for (ConditionType type : allConditionTypes)
        EXPECT_EQ(leafFrom(std::string(R"({"Type":")") + std::string(rawValue(type)) + "\"}").type, type);
}

TEST(Condition, thirteen_operator_spellings)
{
    struct Case {
        const char* spelling;
        CompareOperator op;
    };
    // Symbol and two-letter spellings, in any case, map to the six operators.
    const Case cases[] = {
        {"=", CompareOperator::eq},  {"==", CompareOperator::eq}, {"eq", CompareOperator::eq},
        {"EQ", CompareOperator::eq}, {"!=", CompareOperator::ne}, {"Ne", CompareOperator::ne},
        {"<", CompareOperator::lt},  {"lt", CompareOperator::lt}, {"<=", CompareOperator::le},
        {"lE", CompareOperator::le}, {">", CompareOperator::gt},  {"GT", CompareOperator::gt},
        {">=", CompareOperator::ge}, {"ge", CompareOperator::ge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spelling);
        ConditionLeaf leaf = leafFrom(std::string(R"({"Type":"uptimeDays","Operator":")") + c.spelling + "\"}");
        EXPECT_EQ(leaf.op, c.op);
        // The writer emits rawValue(op) whatever spelling was read, so different spellings of one
        // operator write the same text.
        EXPECT_EQ(*writeConditionLeaf(leaf).getMap()->find("Operator"), Value(rawValue(c.op)));
    }
    // A null Operator falls back to ge. compareOperatorFromRawValue accepts the raw symbol "<="
    // but not the name "le".
    EXPECT_EQ(leafFrom(R"({"Type":"uptimeDays","Operator":null})").op, CompareOperator::ge);
    EXPECT_EQ(compareOperatorFromRawValue("<="), CompareOperator::le);
    EXPECT_FALSE(compareOperatorFromRawValue("le"));
}

TEST(Condition, value_keeps_text_and_turns_numbers_into_text)
{
    struct Case {
        const char* what;
        const char* value;
        std::optional<std::string> expected;
    };
    // Text is kept exactly as written. Numbers become text with at least one decimal place, so 10
    // gives "10.0" and -3 gives "-3.0". A bool, array, map or null gives no value rather than an
    // error.
    const Case cases[] = {
        {"text stays as written", R"("14.4")", "14.4"},
        {"whole number gains one decimal", "10", "10.0"},
        {"whole real gains one decimal", "10.0", "10.0"},
        {"fraction kept", "12.5", "12.5"},
        {"negative", "-3", "-3.0"},
        {"flag is absent", "true", std::nullopt},
        {"list is absent", "[1]", std::nullopt},
        {"map is absent", "{}", std::nullopt},
        {"null is absent", "null", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(leafFrom(std::string(R"({"Type":"diskFreeGB","Value":)") + c.value + "}").value, c.expected);
    }
    // Very large numbers may use exponent form but must read back the same.
    std::optional<std::string> big = leafFrom(R"({"Type":"diskFreeGB","Value":1e300})").value;
    ASSERT_TRUE(big);
    EXPECT_EQ(std::stod(*big), 1e300);
}

TEST(Condition, users_follow_the_list_rule)
{
    // Users may be a single string or a list. When it is absent the list is empty, and the writer
    // still emits an empty array for it.
    EXPECT_EQ(leafFrom(R"({"Type":"consoleUserIn","Users":"ada"})").users, std::vector<std::string>{"ada"});
    ConditionLeaf none = leafFrom(R"({"Type":"consoleUserIn"})");
    EXPECT_TRUE(none.users.empty());
    EXPECT_EQ(*writeConditionLeaf(none).getMap()->find("Users"), Value(ValueArray{}));
}

TEST(Condition, named_condition_shares_its_map_with_the_id)
{
    // The ID sits in the same map as the leaf's keys. The writer puts ID and Type into one map,
    // and that map must read back equal.
    Value value = parseJSON(R"({"ID":"big-disk","Type":"diskFreeGB","Value":"20"})");
    NamedCondition named = readNamedCondition(Reader(value));
    EXPECT_EQ(named.id, "big-disk");
    ConditionLeaf expected = leafOf(ConditionType::diskFreeGB);
    expected.value = "20";
    EXPECT_EQ(named.condition, Condition::leaf(expected));

    Value written = writeNamedCondition(named);
    const ValueMap& map = *written.getMap();
    EXPECT_EQ(*map.find("ID"), Value("big-disk"));
    EXPECT_EQ(*map.find("Type"), Value("diskFreeGB"));
    EXPECT_EQ(readNamedCondition(Reader(written)), named);

    // A map without an ID fails with keyNotFound even though its condition part is valid.
    Value missing = parseJSON(R"({"Type":"always"})");
    expectDecodingError([&] { readNamedCondition(Reader(missing)); }, DecodingErrorKind::keyNotFound,
                        "ID: required key missing");
}

TEST(Condition, named_reference_built_in_code_writes_an_equivalent_map)
{
    // A reference is written as plain text, yet the named form still has to come back with the
    // same ID and with "target" as its only reference.
    NamedCondition named{"alias", Condition::ref("target")};
    Value written = writeNamedCondition(named);
    NamedCondition back = readNamedCondition(Reader(written));
    EXPECT_EQ(back.id, "alias");
    EXPECT_EQ(back.condition.references(), std::vector<std::string>{"target"});
}

TEST(Condition, network_match_forms)
{
    auto matchFrom = [](const std::string& json) {
        Value value = parseJSON(json);
        return readNetworkMatch(Reader(value));
    };
    // A bare rule map is a single rule with requireAll set.
    NetworkMatch single = matchFrom(R"({"SSID":"Corp"})");
    EXPECT_TRUE(single.requireAll);
    ASSERT_EQ(single.rules.size(), 1u);
    EXPECT_EQ(single.rules[0].ssid, "Corp");

    // An Any list clears requireAll, and the writer keeps the "Any" key so the match reads back
    // equal.
    NetworkMatch any = matchFrom(R"({"Any":[{"DNSSearchDomain":"corp.example"},{"HostReachable":"h","Port":8443}]})");
    EXPECT_FALSE(any.requireAll);
    ASSERT_EQ(any.rules.size(), 2u);
    EXPECT_EQ(any.rules[1].port, 8443);
    Value written = writeNetworkMatch(any);
    EXPECT_TRUE(written.getMap()->contains("Any"));
    EXPECT_EQ(readNetworkMatch(Reader(written)), any);

    // When both keys are present All wins, so the only rule has ssid "y".
    NetworkMatch both = matchFrom(R"({"Any":[{"SSID":"x"}],"All":[{"SSID":"y"}]})");
    EXPECT_TRUE(both.requireAll);
    EXPECT_EQ(both.rules[0].ssid, "y");

    // An empty map gives one empty rule. That rule writes as an empty map, and the whole match
    // writes as {"All":[{}]}.
    NetworkMatch empty = matchFrom(R"({})");
    ASSERT_EQ(empty.rules.size(), 1u);
    EXPECT_EQ(empty.rules[0], NetworkRule{});
    EXPECT_EQ(writeNetworkRule(NetworkRule{}), Value(ValueMap{}));
    EXPECT_EQ(writeNetworkMatch(empty), parseJSON(R"({"All":[{}]})"));
}

TEST(Condition, uses_ssid_only_when_a_rule_names_one)
{
    // usesSSID is true as soon as one rule has an ssid set, even to an empty string. A match with
    // no rules never uses one.
    NetworkRule dns;
    dns.dnsSearchDomain = "corp.example";
    NetworkRule emptySSID;
    emptySSID.ssid = "";
    EXPECT_FALSE((NetworkMatch{{dns}, true}).usesSSID());
    EXPECT_TRUE((NetworkMatch{{dns, emptySSID}, false}).usesSSID());
    EXPECT_FALSE((NetworkMatch{{}, true}).usesSSID());
}

TEST(Condition, walkers_go_depth_first)
{
    // references() lists names in depth-first order, keeping duplicates, so "a" appears twice.
    // leaves() collects leaves the same way, including those under Not, and skips references.
    ConditionLeaf x = leafOf(ConditionType::always);
    ConditionLeaf y = leafOf(ConditionType::never);
    Condition refs = Condition::all({Condition::ref("a"),
                                     Condition::negation(Condition::any({Condition::ref("b"), Condition::leaf(x)})),
                                     Condition::ref("a")});
    EXPECT_EQ(refs.references(), (std::vector<std::string>{"a", "b", "a"}));
    Condition leaves = Condition::all({Condition::ref("a"), Condition::leaf(x), Condition::negation(Condition::leaf(y))});
    EXPECT_EQ(leaves.leaves(), (std::vector<ConditionLeaf>{x, y}));
    EXPECT_TRUE(Condition::ref("a").leaves().empty());
}

TEST(Condition, compare_never_swaps_operands)
{
    // compare(op, a, b) evaluates "a op b" with the operands in the given order. lt(3, 5) is true
    // and gt(3, 5) is false; ge and le include equality.
    EXPECT_TRUE(compare(CompareOperator::lt, 3, 5));
    EXPECT_FALSE(compare(CompareOperator::gt, 3, 5));
    EXPECT_FALSE(compare(CompareOperator::ne, 4, 4));
    EXPECT_TRUE(compare(CompareOperator::ge, 4, 4));
    EXPECT_TRUE(compare(CompareOperator::le, 4, 4));
    EXPECT_TRUE(compare(CompareOperator::eq, 4.0, 4.0));
}

TEST(Condition, every_form_writes_and_reads_back_equal)
{
    // Sets every leaf field, including a network match with one full rule and one empty rule. The
    // tree combines this leaf with a negated empty All, a reference and a second leaf.
    ConditionLeaf full = leafOf(ConditionType::appInstalled);
    full.op = CompareOperator::lt;
    full.value = "1.0";
    full.path = "/usr/bin/x";
    full.bundleID = "org.example.App";
    full.minVersion = "2.1";
    full.identifier = "profile";
    full.name = "proc";
    full.scriptID = "s";
    NetworkRule rule{"corp", "h", 443, 204, "10.0.0.1", "wifi", "Corp"};
    full.network = NetworkMatch{{rule, NetworkRule{}}, false};
    full.users = {"ada", "bob"};
    Condition tree = Condition::any({Condition::leaf(full), Condition::negation(Condition::all({})),
                                     Condition::ref("other"), Condition::leaf(leafOf(ConditionType::never))});
    // The round trip must keep both equality and the hash.
    EXPECT_EQ(roundTrip(tree), tree);
    EXPECT_EQ(std::hash<Condition>{}(roundTrip(tree)), std::hash<Condition>{}(tree));
    // The case takes part in the hash: all and any of the same elements differ.
    EXPECT_NE(std::hash<Condition>{}(Condition::all({Condition::ref("a")})),
              std::hash<Condition>{}(Condition::any({Condition::ref("a")})));
    // A reference writes as bare text, not as a map.
    EXPECT_EQ(writeCondition(Condition::ref("r")), Value("r"));
}

TEST(Condition, deep_nesting_is_refused_not_overflowed)
{
    // Builds 100 nested Not maps around the reference "a". The reader must throw dataCorrupted
    // with the nesting message instead of recursing through every level.
    std::string json;
    for (int i = 0; i < 100; ++i)
        json += R"({"Not":)";
    json += R"("a")";
    for (int i = 0; i < 100; ++i)
        json += "}";
    Value value = parseJSON(json);
    try {
        readCondition(Reader(value));
        FAIL() << "deep nesting was accepted";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.kind(), DecodingErrorKind::dataCorrupted);
        EXPECT_NE(std::string(error.what()).find("Condition nesting too deep"), std::string::npos);
    }
}

}  // namespace
}  // namespace tallowick
