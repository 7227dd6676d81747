#include "TallowickKit/Workflow/Template.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

TEST(Template, ExpandsPlaceholdersInOneLeftToRightPass)
{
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
        EXPECT_EQ(Template::expand(c.text, table), c.expected);
    }
}

TEST(Template, AnEmptyTableRemovesEveryPlaceholder)
{
    EXPECT_EQ(Template::expand("Hi {{user.fullName}}", TemplateTable{}), "Hi ");
}

TEST(Template, ExpandsEveryLanguageVariantAndKeepsTheTags)
{
    const LocalizedText text({{"en", "Hi {{name}}"}, {"de", "Hallo {{ name }}"}}, "de");
    const LocalizedText expanded = Template::expand(text, TemplateTable{{"name", "Ada"}});
    EXPECT_EQ(expanded, LocalizedText({{"en", "Hi Ada"}, {"de", "Hallo Ada"}}, "de"));
}

}  // namespace
}  // namespace tallowick
