/*
 * Exercises placeholder expansion of `{{key}}` markers, first on plain strings, then on localized
 * texts, then on whole dialogs. String cases come from a key/value table. Dialog cases also use a
 * per-language callback. Expected values come from a copy of the input dialog with only the
 * user-visible members rewritten. The dialog tests also show which members are left alone, and how
 * often the language callback is asked.
 */
#include "TallowickKit/Workflow/Template.hpp"

#include "TallowickKit/Model/Dialog.hpp"
#include "Workflow/WorkflowTestSupport.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

TEST(Template, ExpandsPlaceholdersInOneLeftToRightPass)
{
    // The keys with braces, the empty key and the self-referencing `loop` entry make the scanner's
    // boundaries visible in the results below. `Case` with a capital letter checks that lookup is
    // case-sensitive.
    const TemplateTable table = {
        {"user.fullName", "Ada Lovelace"},
        {"a{{b", "<a{{b>"},
        {"{x", "<{x>"},
        {"", "<empty>"},
        {"loop", "{{user.fullName}}"},
        {"Case", "upper"},
    };
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // The marker runs from the first `{{` to the next `}}` with no nesting. For example,
    // `{{a{{b}}c}}` yields key `a{{b` and leaves `c}}` as plain text, and `{{{x}}}` yields key
    // `{x` with one `}` left over. Blanks, tabs and Unicode spaces around a key are trimmed, but a
    // line break is not. That case therefore looks up a missing key and expands to nothing.
    const Case cases[] = {
        {"no opening braces: unchanged", "Done }} here", "Done }} here"},
        {"blanks around the key", "Hello {{ user.fullName }}!", "Hello Ada Lovelace!"},
        {"no blanks", "Hello {{user.fullName}}!", "Hello Ada Lovelace!"},
        {"tabs and no-break spaces are trimmed", "{{\t\u00a0user.fullName\u3000}}", "Ada Lovelace"},
        {"a missing key expands to nothing", "Dear {{nobody}},", "Dear ,"},
        {"an unclosed placeholder stays", "Due {{workflow.deadline", "Due {{workflow.deadline"},
        {"braces do not nest", "{{a{{b}}c}}", "<a{{b>c}}"},
        {"three opening braces", "{{{x}}}", "<{x>}"},
        {"the empty key", "[{{}}]", "[<empty>]"},
        {"values are not expanded again", "{{loop}}", "{{user.fullName}}"},
        {"a line break stays in the key", "{{ user.fullName\n}}", ""},
        {"keys keep their letter case", "{{case}}{{Case}}", "upper"},
        {"several placeholders", "{{Case}}-{{Case}}", "upper-upper"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SCOPED_TRACE attaches the case description to any failing expectation, so a mismatch
        // names its row.
        EXPECT_EQ(Template::expand(c.text, table), c.expected);
    }
}

TEST(Template, AnEmptyTableRemovesEveryPlaceholder)
{
    // A missing key expands to an empty string, so an empty table strips every complete
    // placeholder from a plain string.
    EXPECT_EQ(Template::expand("Hi {{user.fullName}}", TemplateTable{}), "Hi ");
}

TEST(Template, ExpandsEveryLanguageVariantAndKeepsTheTags)
{
    // The second constructor argument, the tag `de`, must come through expansion unchanged along
    // with each variant's text.
    const LocalizedText text({{"en", "Hi {{name}}"}, {"de", "Hallo {{ name }}"}}, "de");
    const LocalizedText expanded = Template::expand(text, TemplateTable{{"name", "Ada"}});
    EXPECT_EQ(expanded, LocalizedText({{"en", "Hi Ada"}, {"de", "Hallo Ada"}}, "de"));
}

TEST(Template, ExpandingADialogChangesItsUserVisibleTextsOnly)
{
    // The dialog is built from JSON in which every member carries an `{{id}}` marker. The result
    // then shows exactly which members expansion rewrites.
    const Dialog dialog = workflowtest::dialogFrom(R"({"ID":"{{id}}","Title":"Hi {{id}}","Subtitle":"S {{id}}",
        "Message":{"en":"M {{id}}","de":"N {{id}}"},
        "Media":[{"Kind":"image","Source":"gear","Caption":"C {{id}}"}],
        "Fields":[{"ID":"f","Type":"dropdown","Label":"L {{id}}","Placeholder":"P {{id}}","Help":"H {{id}}",
                   "Info":"I {{id}}","Default":"D {{id}}","Regex":"{{id}}","RegexError":"E {{id}}",
                   "Options":[{"Value":"v {{id}}","Label":"O {{id}}"}]}],
        "Buttons":[{"ID":"b","Label":"B {{id}}","Actions":[{"Type":"OpenURL","URL":"https://x/{{id}}"}]}]})");
    const Dialog expanded = expanding(dialog, TemplateTable{{"id", "7"}});

    // Starting from a copy of the input means any member expansion touches but the test does not
    // list makes the equality below fail.
    Dialog expected = dialog;
    expected.title = "Hi 7";
    expected.subtitle = LocalizedText("S 7");
    expected.message = LocalizedText({{"en", "M 7"}, {"de", "N 7"}});
    expected.media[0].caption = LocalizedText("C 7");
    expected.fields[0].label = "L 7";
    expected.fields[0].placeholder = LocalizedText("P 7");
    expected.fields[0].help = LocalizedText("H 7");
    expected.fields[0].info = LocalizedText("I 7");
    expected.fields[0].defaultValue = "D 7";
    expected.buttons[0].label = "B 7";
    EXPECT_EQ(expanded, expected);
    // Identifiers, patterns, their messages, options and actions are untouched.
    EXPECT_EQ(expanded.id, "{{id}}");
    EXPECT_EQ(expanded.fields[0].regex, "{{id}}");
    EXPECT_EQ(expanded.fields[0].regexError, dialog.fields[0].regexError);
    EXPECT_EQ(expanded.fields[0].options, dialog.fields[0].options);
}

// A German text gets the German form of a date; a text whose language
// nobody named, and a field's default value, get the common one.
TEST(Template, EachLanguageVariantTakesTheValuesOfItsLanguage)
{
    // The title has no language tag and the default value is a plain string. Both take the common
    // table. The message and label variants are tagged and go through the language callback.
    const Dialog dialog = workflowtest::dialogFrom(R"json({"ID":"d","Title":"By {{when}} ({{who}})",
        "Message":{"en":"By {{when}}","de":"Bis {{when}}","de-CH":"Bis {{when}}"},
        "Fields":[{"ID":"f","Type":"text","Label":{"de":"Am {{when}}"},"Default":"{{when}}"}]})json");
    std::vector<std::string> asked;
    // The callback records each tag it is asked for. For `en` it returns an empty table, and the
    // `en` message still gets the common date, so a key a language lacks is taken from the common
    // table.
    const TemplateLanguageValues inLanguage = [&asked](const std::string& language) {
        asked.push_back(language);
        return language == "en" ? TemplateTable{} : TemplateTable{{"when", "<" + language + ">"}};
    };
    const TemplateTable table{{"when", "Jan 29"}, {"who", "Ada"}};
    // Both overloads, with and without an explicit default TemplateBounds, must give the same
    // dialog.
    for (const Dialog& expanded :
         {expanding(dialog, table, inLanguage), expanding(dialog, table, TemplateBounds{}, inLanguage)}) {
        EXPECT_EQ(expanded.title, LocalizedText("By Jan 29 (Ada)"));
        EXPECT_EQ(expanded.message,
                  LocalizedText({{"en", "By Jan 29"}, {"de", "Bis <de>"}, {"de-CH", "Bis <de-CH>"}}));
        EXPECT_EQ(expanded.fields[0].label, LocalizedText(std::map<std::string, std::string>{{"de", "Am <de>"}}));
        EXPECT_EQ(expanded.fields[0].defaultValue, "Jan 29");
    }
    // Once per tag and expansion, however many texts carry it.
    EXPECT_EQ(asked, (std::vector<std::string>{"de", "de-CH", "en", "de", "de-CH", "en"}));
}

TEST(Template, ExpandingWithAnEmptyTableKeepsPlaceholders)
{
    const Dialog dialog = workflowtest::dialogFrom(R"({"ID":"d","Title":"Hi {{user.fullName}}"})");
    // Unlike Template::expand on a single text, expanding a dialog with an empty table returns it
    // unchanged, placeholders included. The next line shows the contrast on the same title.
    EXPECT_EQ(expanding(dialog, TemplateTable{}), dialog);
    EXPECT_EQ(Template::expand(dialog.title, TemplateTable{}), LocalizedText("Hi "));
}

}  // namespace
}  // namespace tallowick
