/*
 * Converts conditions and their parts between document Values and the model records, and supplies
 * their equality and hashing. Reading enters readConditionAt at nesting 0: a string becomes a
 * reference, a map with "All", "Any" or "Not" recurses with the nesting raised by one, and any
 * other map becomes a leaf through readConditionLeaf. Writing mirrors this form for form, and
 * writeNamedCondition puts "ID" into the same map as the condition's own keys. The private walk
 * template serves references() and leaves(), and the std::hash specializations at the end cover
 * the same fields that equality compares.
 */
#include "TallowickKit/Model/Condition.hpp"
#include "TallowickKit/Model/TextCase.hpp"

#include "TallowickKit/Model/HashCombine.hpp"


#include <charconv>

namespace tallowick {

constexpr std::string_view conditionKeyNames[] = {"All", "Any", "Not"};
// Handed to reader.keyed by readConditionAt; only these three keys make a map a composite, and any
// other map falls through to a leaf.
constinit const RecordKeys conditionKeys{"Condition", conditionKeyNames};

namespace {

// One accepted way to write an operator, matched by readCompareOperator after lowercasing the
// input.
struct OperatorSpelling {
    std::string_view spelling;
    CompareOperator op;
};

// Several spellings map to one operator, so "=", "==" and "EQ" all read as eq; each symbol and
// each two-letter word appears once.
constexpr OperatorSpelling operatorSpellings[] = {
    {"=", CompareOperator::eq},  {"==", CompareOperator::eq}, {"eq", CompareOperator::eq},
    {"!=", CompareOperator::ne}, {"ne", CompareOperator::ne}, {"<", CompareOperator::lt},
    {"lt", CompareOperator::lt}, {"<=", CompareOperator::le}, {"le", CompareOperator::le},
    {">", CompareOperator::gt},  {"gt", CompareOperator::gt}, {">=", CompareOperator::ge},
    {"ge", CompareOperator::ge},
};

// The shortest text that reads back as the same double; whole numbers keep
// one decimal place ("10.0") so a written number looks like one.
std::string decimalText(double number)
{
    char buffer[64];
    // Without a precision argument, to_chars writes the shortest text that reads back as the same
    // double, e.g. 0.1 gives "0.1" rather than seventeen digits.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
    // When to_chars reports an error, the text is empty.
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // A '.', an exponent 'e', or the 'n' in "inf" and "nan" already marks the text as
    // non-integral, so 10 gives "10.0" while 1e+20 and 0.5 stay as written.
    if (text.find_first_of(".en") == std::string::npos)
        text += ".0";
    return text;
}

// Absent when there is no "Value" key and also when it holds something other than text, an integer
// or a real; that case is not an error.
std::optional<std::string> leafValue(const KeyedReader& in)
{
    std::optional<Reader> found = in.find("Value");
    if (!found)
        return std::nullopt;
    const Value& value = found->value();
    if (const std::string* text = value.getText())
        return *text;
    // The integer goes through double, so 20 becomes "20.0", the same text a real 20.0 would
    // produce.
    if (std::optional<std::int64_t> integer = value.getInteger())
        return decimalText(static_cast<double>(*integer));
    if (std::optional<double> real = value.getReal())
        return decimalText(*real);
    return std::nullopt;
}

// Declared ahead because readConditionList and readConditionAt call each other.
Condition readConditionAt(const Reader& reader, int nesting);

std::vector<Condition> readConditionList(const Reader& list, int nesting)
{
    // The caller has already raised the nesting, so every element of one list is read at the same
    // depth.
    return list.readList([nesting](const Reader& element) { return readConditionAt(element, nesting); });
}

Condition readConditionAt(const Reader& reader, int nesting)
{
    // A bare string is checked before keyed(), so references are never subject to the nesting
    // check.
    if (reader.isString())
        return Condition::ref(reader.readString());
    KeyedReader in = reader.keyed(conditionKeys);
    // Only maps count against the limit: the top map is at 0, so maps at depths 0 to 63 are read
    // and one reached at 64 is refused, even when it is a plain leaf.
    if (nesting >= maxConditionNesting)
        in.fail("Condition nesting too deep");
    // The order sets precedence: a map with both "All" and "Any" is read as "All".
    if (in.hasValue("All"))
        return Condition::all(readConditionList(in.at("All"), nesting + 1));
    if (in.hasValue("Any"))
        return Condition::any(readConditionList(in.at("Any"), nesting + 1));
    if (in.hasValue("Not"))
        return Condition::negation(readConditionAt(in.at("Not"), nesting + 1));
    // The original reader is passed rather than `in`, so the leaf is read with conditionTestKeys
    // instead of the composite keys.
    return Condition::leaf(readConditionLeaf(reader));
}

// Depth first, left to right: All and Any elements in order, then the Not operand; `visit` is
// called only for ConditionRef and ConditionLeaf nodes and must accept both.
template <class Visit>
void walk(const Condition& condition, Visit& visit)
{
    std::visit(
        [&visit](const auto& node) {
            using Node = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<Node, ConditionAll> || std::is_same_v<Node, ConditionAny>) {
                for (const Condition& element : node.elements)
                    walk(element, visit);
            } else if constexpr (std::is_same_v<Node, ConditionNot>) {
                walk(node.operand(), visit);
            } else {
                visit(node);
            }
        },
        condition.node);
}

}  // namespace

std::string_view rawValue(CompareOperator op)
{
    switch (op) {
    case CompareOperator::eq: return "==";
    case CompareOperator::ne: return "!=";
    case CompareOperator::lt: return "<";
    case CompareOperator::le: return "<=";
    case CompareOperator::gt: return ">";
    case CompareOperator::ge: return ">=";
    }
    // Reached only for a value outside the six enumerators.
    return ">=";
}

std::optional<CompareOperator> compareOperatorFromRawValue(std::string_view text)
{
    return exactRawValue(allCompareOperators, text);
}

std::string_view rawValue(ConditionType type)
{
    switch (type) {
    case ConditionType::osVersion: return "osVersion";
    case ConditionType::fileExists: return "fileExists";
    case ConditionType::appInstalled: return "appInstalled";
    case ConditionType::profileInstalled: return "profileInstalled";
    case ConditionType::processRunning: return "processRunning";
    case ConditionType::script: return "script";
    case ConditionType::network: return "network";
    case ConditionType::uptimeDays: return "uptimeDays";
    case ConditionType::diskFreeGB: return "diskFreeGB";
    case ConditionType::batteryPercent: return "batteryPercent";
    case ConditionType::onACPower: return "onACPower";
    case ConditionType::consoleUserIn: return "consoleUserIn";
    case ConditionType::always: return "always";
    case ConditionType::never: return "never";
    }
    // Reached only for a value outside the listed enumerators.
    return "never";
}

std::optional<ConditionType> conditionTypeFromRawValue(std::string_view text)
{
    return exactRawValue(allConditionTypes, text);
}

ConditionType readConditionType(const Reader& in)
{
    return readExactRawValue(in, allConditionTypes, "condition type");
}

Value writeConditionType(ConditionType type) { return Value(rawValue(type)); }

bool NetworkMatch::usesSSID() const
{
    // True at the first rule with an SSID set, whatever its text; a match with no rules gives
    // false.
    for (const NetworkRule& rule : rules) {
        if (rule.ssid)
            return true;
    }
    return false;
}

bool ConditionAll::operator==(const ConditionAll& other) const { return elements == other.elements; }
bool ConditionAny::operator==(const ConditionAny& other) const { return elements == other.elements; }

bool ConditionNot::operator==(const ConditionNot& other) const
{
    // The same pointer, including both null, is equal without looking further; this is the usual
    // case after a condition is copied.
    if (element == other.element)
        return true;
    // One null and one non-null operand compare unequal; otherwise the two subtrees are compared
    // by value.
    return element && other.element && *element == *other.element;
}

// Variant equality: different node kinds are unequal, and the same kind uses that kind's
// operator==.
bool Condition::operator==(const Condition& other) const { return node == other.node; }

Condition Condition::ref(std::string name) { return Condition{ConditionRef{std::move(name)}}; }
Condition Condition::leaf(ConditionLeaf leaf) { return Condition{std::move(leaf)}; }
Condition Condition::all(std::vector<Condition> elements) { return Condition{ConditionAll{std::move(elements)}}; }
Condition Condition::any(std::vector<Condition> elements) { return Condition{ConditionAny{std::move(elements)}}; }

Condition Condition::negation(Condition element)
{
    // ConditionNot cannot hold a Condition by value, since Condition contains it; a pointer to
    // const also lets copies share the operand.
    return Condition{ConditionNot{std::make_shared<const Condition>(std::move(element))}};
}

std::vector<std::string> Condition::references() const
{
    std::vector<std::string> names;
    // The visitor is generic because walk hands it both references and leaves; leaves are ignored
    // here. Example: All["a", Not "b", "a"] gives ["a", "b", "a"].
    auto visit = [&names](const auto& node) {
        if constexpr (std::is_same_v<std::decay_t<decltype(node)>, ConditionRef>)
            names.push_back(node.name);
    };
    walk(*this, visit);
    return names;
}

std::vector<ConditionLeaf> Condition::leaves() const
{
    std::vector<ConditionLeaf> found;
    // Leaves are copied out, so the result does not depend on this condition staying alive.
    auto visit = [&found](const auto& node) {
        if constexpr (std::is_same_v<std::decay_t<decltype(node)>, ConditionLeaf>)
            found.push_back(node);
    };
    walk(*this, visit);
    return found;
}

CompareOperator readCompareOperator(const Reader& in)
{
    std::string text = in.readString();
    // Lowercasing comes first, so "GE" finds "ge"; the error message quotes the text exactly as
    // written.
    std::string lower = lowercased(text);
    for (const OperatorSpelling& entry : operatorSpellings) {
        if (entry.spelling == lower)
            return entry.op;
    }
    in.fail("Unknown operator '" + text + "'");
}

Value writeCompareOperator(CompareOperator op) { return Value(rawValue(op)); }

constexpr std::string_view networkRuleKeyNames[] = {"DNSSearchDomain", "HostReachable", "Port",
    "ExpectHTTPStatus", "DefaultGateway", "InterfaceType", "SSID"};
constinit const RecordKeys networkRuleKeys{"NetworkRule", networkRuleKeyNames};

// Every key is optional, so an empty map yields a rule with nothing set.
NetworkRule readNetworkRule(const Reader& reader)
{
    KeyedReader in = reader.keyed(networkRuleKeys);
    NetworkRule rule;
    rule.dnsSearchDomain = in.stringIfPresent("DNSSearchDomain");
    rule.hostReachable = in.stringIfPresent("HostReachable");
    rule.port = in.integerIfPresent("Port");
    rule.expectHTTPStatus = in.integerIfPresent("ExpectHTTPStatus");
    rule.defaultGateway = in.stringIfPresent("DefaultGateway");
    rule.interfaceType = in.stringIfPresent("InterfaceType");
    rule.ssid = in.stringIfPresent("SSID");
    return rule;
}

Value writeNetworkRule(const NetworkRule& rule)
{
    KeyedWriter out;
    out.setIfPresent("DNSSearchDomain", rule.dnsSearchDomain);
    out.setIfPresent("HostReachable", rule.hostReachable);
    out.setIfPresent("Port", rule.port);
    out.setIfPresent("ExpectHTTPStatus", rule.expectHTTPStatus);
    out.setIfPresent("DefaultGateway", rule.defaultGateway);
    out.setIfPresent("InterfaceType", rule.interfaceType);
    out.setIfPresent("SSID", rule.ssid);
    return std::move(out).done();
}

constexpr std::string_view networkMatchKeyNames[] = {"All", "Any"};
constinit const RecordKeys networkMatchKeys{"NetworkMatch", networkMatchKeyNames};

// "All" wins over "Any"; a map with neither is read from the original reader as a single rule with
// requireAll true, e.g. {"SSID": "x"}.
NetworkMatch readNetworkMatch(const Reader& reader)
{
    KeyedReader in = reader.keyed(networkMatchKeys);
    if (in.hasValue("All"))
        return NetworkMatch{in.list("All", readNetworkRule), true};
    if (in.hasValue("Any"))
        return NetworkMatch{in.list("Any", readNetworkRule), false};
    return NetworkMatch{{readNetworkRule(reader)}, true};
}

Value writeNetworkMatch(const NetworkMatch& match)
{
    KeyedWriter out;
    // The list form is always written, so a single-rule match read from the short form comes back
    // as {"All": [rule]}, which reads back equal.
    out.set(match.requireAll ? "All" : "Any", writeList(match.rules, writeNetworkRule));
    return std::move(out).done();
}

constexpr std::string_view conditionTestKeyNames[] = {"Type", "Value", "Operator", "Path", "BundleID",
    "MinVersion", "Identifier", "Name", "ScriptID", "Match", "Users"};
constinit const RecordKeys conditionTestKeys{"ConditionTest", conditionTestKeyNames};

ConditionLeaf readConditionLeaf(const Reader& reader)
{
    KeyedReader in = reader.keyed(conditionTestKeys);
    ConditionLeaf leaf;

    // "Type" is required; foldedRawValue matches it regardless of case, while the error quotes the
    // original text.
    std::string typeText = in.string("Type");
    std::optional<ConditionType> type = foldedRawValue(allConditionTypes, typeText);
    if (!type)
        in.fail("Type", "Unknown condition type '" + typeText + "'");
    leaf.type = *type;

    leaf.value = leafValue(in);
    // When absent, the operator defaults to ge, the same default ConditionLeaf has.
    leaf.op = in.readIfPresent("Operator", readCompareOperator).value_or(CompareOperator::ge);
    leaf.path = in.stringIfPresent("Path");
    leaf.bundleID = in.stringIfPresent("BundleID");
    leaf.minVersion = in.stringIfPresent("MinVersion");
    leaf.identifier = in.stringIfPresent("Identifier");
    leaf.name = in.stringIfPresent("Name");
    leaf.scriptID = in.stringIfPresent("ScriptID");
    leaf.network = in.readIfPresent("Match", readNetworkMatch);
    leaf.users = in.decodeLossyArray("Users", readString);
    return leaf;
}

// Type, Operator and Users are always written, even when Users is empty; Value goes out as text,
// so a number read as 20 is written as "20.0".
Value writeConditionLeaf(const ConditionLeaf& leaf)
{
    KeyedWriter out;
    out.set("Type", Value(rawValue(leaf.type)));
    out.set("Operator", writeCompareOperator(leaf.op));
    out.setIfPresent("Value", leaf.value);
    out.setIfPresent("Path", leaf.path);
    out.setIfPresent("BundleID", leaf.bundleID);
    out.setIfPresent("MinVersion", leaf.minVersion);
    out.setIfPresent("Identifier", leaf.identifier);
    out.setIfPresent("Name", leaf.name);
    out.setIfPresent("ScriptID", leaf.scriptID);
    out.setIfPresent("Match", leaf.network, writeNetworkMatch);
    out.set("Users", writeList(leaf.users));
    return std::move(out).done();
}

// Reading starts at nesting 0, which makes the limit count from the top of the document.
Condition readCondition(const Reader& in) { return readConditionAt(in, 0); }

// Writing recurses through writeList with no depth limit of its own and relies on the limit
// applied during reading.
Value writeCondition(const Condition& condition)
{
    return std::visit(
        [](const auto& node) -> Value {
            using Node = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<Node, ConditionRef>) {
                return Value(node.name);
            } else if constexpr (std::is_same_v<Node, ConditionLeaf>) {
                return writeConditionLeaf(node);
            } else if constexpr (std::is_same_v<Node, ConditionAll>) {
                return Value(ValueMap{{"All", writeList(node.elements, writeCondition)}});
            } else if constexpr (std::is_same_v<Node, ConditionAny>) {
                return Value(ValueMap{{"Any", writeList(node.elements, writeCondition)}});
            } else {
                return Value(ValueMap{{"Not", writeCondition(node.operand())}});
            }
        },
        condition.node);
}

constexpr std::string_view namedConditionKeyNames[] = {"ID"};
constinit const RecordKeys namedConditionKeys{"NamedCondition", namedConditionKeyNames};

NamedCondition readNamedCondition(const Reader& reader)
{
    KeyedReader in = reader.keyed(namedConditionKeys);
    NamedCondition named;
    named.id = in.string("ID");
    // The condition is read from the same reader as "ID", so both share one map.
    named.condition = readCondition(reader);
    return named;
}

Value writeNamedCondition(const NamedCondition& named)
{
    Value written = writeCondition(named.condition);
    if (!written.getMap()) {
        // A bare reference cannot share a map with "ID"; "All" of that one
        // reference holds exactly when the reference does.
        written = Value(ValueMap{{"All", ValueArray{std::move(written)}}});
    }
    // The map is present here: the condition was either written as a map or wrapped in one just
    // above.
    written.getMap()->set("ID", Value(named.id));
    return written;
}

}  // namespace tallowick

std::size_t std::hash<tallowick::NetworkRule>::operator()(const tallowick::NetworkRule& r) const noexcept
{
    // Every field takes part, in declaration order, matching the defaulted equality.
    return tallowick::hashing::of(r.dnsSearchDomain, r.hostReachable, r.port, r.expectHTTPStatus, r.defaultGateway,
                                  r.interfaceType, r.ssid);
}

std::size_t std::hash<tallowick::NetworkMatch>::operator()(const tallowick::NetworkMatch& m) const noexcept
{
    return tallowick::hashing::of(m.rules, m.requireAll);
}

std::size_t std::hash<tallowick::ConditionLeaf>::operator()(const tallowick::ConditionLeaf& l) const noexcept
{
    return tallowick::hashing::of(l.type, l.op, l.value, l.path, l.bundleID, l.minVersion, l.identifier, l.name,
                                  l.scriptID, l.network, l.users);
}

std::size_t std::hash<tallowick::Condition>::operator()(const tallowick::Condition& c) const noexcept
{
    // Seeding with the variant index keeps kinds apart: All[] and Any[] have equal payloads but
    // indexes 2 and 3.
    std::size_t seed = c.node.index();
    std::visit(
        [&seed](const auto& node) {
            using Node = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<Node, tallowick::ConditionRef>)
                tallowick::hashing::add(seed, node.name);
            else if constexpr (std::is_same_v<Node, tallowick::ConditionLeaf>)
                tallowick::hashing::add(seed, node);
            else if constexpr (std::is_same_v<Node, tallowick::ConditionNot>)
                tallowick::hashing::add(seed, node.operand());
            else
                tallowick::hashing::add(seed, node.elements);
        },
        c.node);
    return seed;
}

std::size_t std::hash<tallowick::NamedCondition>::operator()(const tallowick::NamedCondition& n) const noexcept
{
    return tallowick::hashing::of(n.id, n.condition);
}
