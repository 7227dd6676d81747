// The pages a script author reads (docs/scripting.md, docs/patterns.md)
// against the code: the answer's keys are the keys a result is written
// with, the exit codes are the codes there are, every configuration on the
// pages passes `tallowick validate`, and what the patterns promise that
// `validate` reports, it reports.

#include "Docs/DocsSupport.hpp"
#include "Docs/ReferenceText.hpp"
#include "Support/TempDirectory.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"
#include "tallowick_cli/ValidateCommand.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace tallowick::test {
namespace {

// The first column of the table that follows the line beginning with
// `lead`: the backticked word, or the cell as written.
std::vector<std::string> firstColumn(const std::string& page, const std::string& lead) {
    std::istringstream lines(readTextFile(sourcePath(page)));
    std::vector<std::string> cells;
    bool found = false;
    bool inTable = false;
    for (std::string line; std::getline(lines, line);) {
        if (!found) {
            found = line.rfind(lead, 0) == 0;
            continue;
        }
        if (line.rfind("|", 0) != 0) {
            if (inTable)
                break;
            continue;
        }
        inTable = true;
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        if (cell.find("---") != std::string::npos)
            continue;
        const std::vector<std::string> words = backticked(cell);
        std::string trimmed = cell.substr(cell.find_first_not_of(' '));
        trimmed.erase(trimmed.find_last_not_of(' ') + 1);
        cells.push_back(words.empty() ? trimmed : words.front());
    }
    EXPECT_TRUE(found) << page << " has no line beginning \"" << lead << "\"";
    if (!cells.empty())
        cells.erase(cells.begin());  // the heading
    return cells;
}

TEST(ScriptingPages, the_answer_lists_every_key_a_result_is_written_with) {
    RunResult full;
    full.workflowID = full.user = full.button = full.message = "x";
    full.deferMinutes = 1;
    full.deferredUntil = full.presentedAt = full.respondedAt = Date{1};
    full.timedOut = true;
    const Value value = writeRunResult(full);
    std::set<std::string> written;
    for (const auto& entry : *value.getMap())
        written.insert(entry.key);
    const std::vector<std::string> documented = firstColumn("docs/scripting.md", "The keys, in the order printed");
    EXPECT_EQ(asSet(documented), written);

    std::vector<std::string> outcomes;
    for (const RunOutcome outcome : allRunOutcomes)
        outcomes.emplace_back(rawValue(outcome));
    EXPECT_EQ(asSet(firstColumn("docs/scripting.md", "The outcomes:")), asSet(outcomes));
}

TEST(ScriptingPages, the_exit_codes_are_the_codes_there_are_and_the_pending_one) {
    std::set<std::string> codes{"7"};
    for (const ExitCode code : allExitCodes)
        codes.insert(std::to_string(rawValue(code)));
    EXPECT_EQ(asSet(firstColumn("docs/scripting.md", "The exit codes of")), codes);
}

TEST(ScriptingPages, their_configurations_are_accepted_by_tallowick_validate) {
    const ReferenceText patterns = ReferenceText::read(sourcePath("docs/patterns.md"));
    ASSERT_GE(patterns.examples.size(), 4u);
    expectAcceptedByValidate(patterns.examples, "docs/patterns.md");
    expectAcceptedByValidate(ReferenceText::read(sourcePath("docs/scripting.md")).examples, "docs/scripting.md");
}

// The new starter's form: `validate` reports the two mistakes the page
// says it does.
TEST(ScriptingPages, validate_reports_the_empty_placeholders_the_patterns_name) {
    const ReferenceText patterns = ReferenceText::read(sourcePath("docs/patterns.md"));
    const JSONExample* form = nullptr;
    for (const JSONExample& example : patterns.examples)
        if (example.text.find("record-new-starter") != std::string::npos)
            form = &example;
    ASSERT_TRUE(form);
    TempDirectory dir("docs-patterns");
    for (const char* mistake : {"{{field.email}}", "{{field.PHONE}}"}) {
        SCOPED_TRACE(mistake);
        std::string text = form->text;
        text.replace(text.find("{{field.EMAIL}}"), 15, mistake);
        const auto file = dir.write("new-starter.json", text);
        std::ostringstream out;
        EXPECT_EQ(cli::runValidate(cli::ValidateOptions{{file.string()}, false}, out), 30);
        EXPECT_NE(out.str().find(std::string("Script 'record-new-starter' argument '") + mistake + "' is empty"),
                  std::string::npos)
            << out.str();
    }
}

} // namespace
} // namespace tallowick::test
