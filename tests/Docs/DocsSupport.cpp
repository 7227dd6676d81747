/*
 * Builds what the documentation tests compare against. codeValues gathers, for each record key
 * with a fixed set, the raw spellings from the code's enum lists, action kinds, settings panes and
 * symbol names. wrappedExample turns a documentation excerpt, by its kind, into a whole
 * configuration document around a stock dialog and workflow. expectAcceptedByValidate writes each
 * such document to a temporary directory, runs the validate command's code on it in this process,
 * and reads the JSON list of findings it prints. The only shared state is the map that codeValues
 * builds once.
 */
#include "Docs/DocsSupport.hpp"

#include "Support/TempDirectory.hpp"

#include "TallowickKit/Logging/LogLevel.hpp"
#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/Model/Condition.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Script.hpp"
#include "TallowickKit/Model/SettingsPane.hpp"
#include "TallowickKit/Model/Trigger.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickUI/Media/SymbolTable.hpp"
#include "tallowick_cli/ValidateCommand.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

namespace tallowick::test {
namespace {

// Gives the raw spelling of each member of an enum's list, in the list's order.
template <class Enum, std::size_t N>
std::vector<std::string> rawValues(const std::array<Enum, N>& all) {
    std::vector<std::string> out;
    for (Enum value : all)
        out.emplace_back(rawValue(value));
    return out;
}

// Constructs one Action for each alternative of Action::Kind, chosen by index, and takes its
// typeName; with the full index sequence used below, a new kind's name appears here without a list
// to edit.
template <std::size_t... I>
std::vector<std::string> actionTypes(std::index_sequence<I...>) {
    return {std::string(Action(Action::Kind(std::in_place_index<I>)).typeName())...};
}

// Returns a copy of the object; `what` names the example, so an excerpt that is not an object
// fails as that example.
ValueMap mapOf(const Value& value, const std::string& what) {
    const ValueMap* map = value.getMap();
    if (!map)
        throw std::runtime_error(what + " is not a JSON object");
    return *map;
}

// `into` with each entry of `from` set over it.
ValueMap merged(ValueMap into, const ValueMap& from) {
    for (const ValueMapEntry& entry : from)
        into.set(entry.key, entry.value);
    return into;
}

// The stock dialog's ID is the one the stock workflow's DialogID names, so the two always fit
// together.
ValueMap exampleDialog() {
    return ValueMap{{"ID", Value("example")}, {"Title", Value("Example")}};
}

// The stock workflow an excerpt is merged over: an excerpt replaces only the keys it gives.
ValueMap exampleWorkflow() {
    return ValueMap{{"ID", Value("example")},
                    {"DialogID", Value("example")},
                    {"Triggers", Value(ValueArray{Value("login")})},
                    {"Completion", Value(ValueMap{{"MaxRuns", Value(1)}})}};
}

// The document around excerpts: the media host and the script they name.
Value documentWith(ValueArray dialogs, ValueArray workflows) {
    ValueMap branding{{"AllowedMediaHosts", Value(ValueArray{Value("media.example.com")})}};
    ValueArray scripts{Value(ValueMap{{"ID", Value("install-updates")},
                                      {"Path", Value("/usr/local/libexec/example-it/install-updates")}})};
    return Value(ValueMap{{"Branding", Value(std::move(branding))},
                          {"Scripts", Value(std::move(scripts))},
                          {"Dialogs", Value(std::move(dialogs))},
                          {"Workflows", Value(std::move(workflows))}});
}

// A workflow's document, with a dialog for every stage it names.
Value workflowDocument(const ValueMap& workflow) {
    ValueArray dialogs{Value(exampleDialog())};
    // Only stages that are maps with a text DialogID count; "example" is skipped because the stock
    // dialog already has that ID. Stages naming "welcome" and "example" give the dialogs "example"
    // and "welcome", the new one titled with its own ID.
    if (const Value* stages = workflow.find("Stages"); stages && stages->getArray()) {
        for (const Value& stage : *stages->getArray()) {
            const Value* id = stage.getMap() ? stage.getMap()->find("DialogID") : nullptr;
            if (id && id->getText() && *id->getText() != "example")
                dialogs.push_back(Value(ValueMap{{"ID", *id}, {"Title", *id}}));
        }
    }
    return documentWith(std::move(dialogs), ValueArray{Value(workflow)});
}

} // namespace

const std::map<std::string, std::vector<std::string>>& codeValues() {
    // The lambda runs once, on the first call; the map is then read for every later call.
    static const std::map<std::string, std::vector<std::string>> values = [] {
        std::map<std::string, std::vector<std::string>> v;
        v["Settings.LogLevel"] = rawValues(allLogLevels);
        v["Script.RunAs"] = rawValues(allScriptRunAs);
        v["Dialog.Style"] = rawValues(allDialogStyles);
        v["Dialog.Priority"] = rawValues(allPriorities);
        v["Dialog.Size"] = rawValues(allDialogSizes);
        v["Button.Role"] = rawValues(allDialogButtonRoles);
        v["Field.Type"] = rawValues(allFieldTypes);
        v["MediaItem.Kind"] = rawValues(allMediaKinds);
        v["Action.Type"] = actionTypes(std::make_index_sequence<std::variant_size_v<Action::Kind>>());
        // The pane names are the keys of SettingsPane::known, in that map's order.
        for (const auto& [name, link] : SettingsPane::known())
            v["Action.Pane"].push_back(name);
        // BannerFallback takes the same values as Dialog.Style.
        v["Workflow.BannerFallback"] = rawValues(allDialogStyles);
        v["Trigger.Type"] = rawValues(allTriggerKinds);
        v["ConditionTest.Type"] = rawValues(allConditionTypes);
        v["ConditionTest.Operator"] = rawValues(allCompareOperators);
        for (const SymbolGlyph& glyph : SymbolTable::all())
            v["Media.SFSymbol"].emplace_back(glyph.name);
        return v;
    }();
    return values;
}

// An example with no kind is a whole document and is returned as parsed. Dialog and workflow
// excerpts are merged over the stock ones; a button becomes the stock dialog's only button; a test
// becomes the stock workflow's Eligibility. Any other kind throws.
Value wrappedExample(const JSONExample& example) {
    const Value parsed = parseJSON(example.text);
    if (example.kind.empty())
        return parsed;
    if (example.kind == "dialog")
        return documentWith({Value(merged(exampleDialog(), mapOf(parsed, describe(example))))}, {});
    if (example.kind == "button") {
        ValueMap dialog = exampleDialog();
        dialog.set("Buttons", Value(ValueArray{parsed}));
        return documentWith({Value(std::move(dialog))}, {});
    }
    if (example.kind == "workflow")
        return workflowDocument(merged(exampleWorkflow(), mapOf(parsed, describe(example))));
    if (example.kind == "test") {
        ValueMap workflow = exampleWorkflow();
        workflow.set("Eligibility", parsed);
        return workflowDocument(workflow);
    }
    throw std::runtime_error(describe(example) + ": unknown kind of example '" + example.kind + "'");
}

std::set<std::string> asSet(const std::vector<std::string>& words) {
    return std::set<std::string>(words.begin(), words.end());
}

std::string describe(const JSONExample& example) {
    return "the example at line " + std::to_string(example.line) +
           (example.kind.empty() ? std::string() : " (" + example.kind + ")");
}

// Each example, made a whole document, through `tallowick validate` (the
// command's own code, in this process: a tool started under the sanitizers
// for each example took most of a minute): no error, and no finding at all
// for a whole file.
void expectAcceptedByValidate(const std::vector<JSONExample>& examples, const std::string& page) {
    // Each example is written as its own file, named by its line.
    TempDirectory dir("docs-examples");
    for (const JSONExample& example : examples) {
        Value document;
        try {
            // An example that cannot be parsed or wrapped is recorded as a failure, and the loop
            // goes on to the next one.
            document = wrappedExample(example);
        } catch (const std::exception& error) {
            ADD_FAILURE() << page << ", " << describe(example) << ": " << error.what();
            continue;
        }
        const auto file = dir.write("example-" + std::to_string(example.line) + ".json", toJSON(document, {2}));
        std::ostringstream out;
        // The command's output is read back as a JSON array of findings.
        const int status = cli::runValidate(cli::ValidateOptions{{file.string()}, true}, out);
        const Value issues = parseJSON(out.str());
        // Output that is not an array stops the whole check, so no later example is validated.
        ASSERT_TRUE(issues.getArray()) << page << ", " << describe(example) << ": " << out.str();
        for (const Value& issue : *issues.getArray()) {
            const std::string severity = *issue.getMap()->find("severity")->getText();
            // An excerpt may leave warnings, since its stock surroundings are minimal; a whole
            // file may have no finding at all, and an error fails either.
            const bool excerpt = !example.kind.empty();
            if (severity == "error" || !excerpt)
                ADD_FAILURE() << page << ", " << describe(example) << ": " << toJSON(issue) << "\nin "
                              << toJSON(document, {2});
        }
        // The exit status is checked apart from the findings, so a failing status fails the
        // example even when no finding was printed.
        EXPECT_EQ(status, 0) << page << ", " << describe(example) << ": " << out.str();
    }
}

} // namespace tallowick::test
