// Expansion with a bound: the expanded size of each text and of all texts
// of a dialog is counted before anything is built, and a dialog that would
// grow past the bound is refused with the sizes and the bound named.

#include "TallowickKit/Workflow/Template.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "Workflow/WorkflowTestSupport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace tallowick {
namespace {

std::string repeated(std::string_view text, std::size_t times)
{
    std::string out;
    out.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out.append(text);
    return out;
}

// The message of the TemplateSizeError `work` raises; "" when it raises none.
template <typename Work>
std::string sizeErrorOf(Work work)
{
    try {
        work();
    } catch (const TemplateSizeError& error) {
        return error.what();
    }
    return "";
}

Dialog dialogWithTexts(const std::string& title, const std::string& message, const std::string& button)
{
    Dialog dialog("bounded", LocalizedText(title));
    dialog.message = LocalizedText(message);
    dialog.buttons.emplace_back("ok", LocalizedText(button));
    return dialog;
}

// The count agrees with what expansion builds, whatever the text.
TEST(TemplateBounds, the_expanded_size_is_the_size_of_the_expanded_text)
{
    const TemplateTable table = {{"a", "<value a>"}, {"a{{b", "!"}, {"{x", "?"}, {"", "empty"}, {"loop", "{{a}}"}};
    const char* const texts[] = {
        "",        "plain",        "Done }} here", "{{a}}",       "{{ a }}{{a}}", "Dear {{nobody}},",
        "{{a",     "Due {{a {{b", "{{a{{b}}c}}",  "{{{x}}}",     "[{{}}]",       "{{loop}}{{loop}}",
        "{{\ta\u00a0}}",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Template::expandedSize(text, table), Template::expand(text, table).size());
        EXPECT_EQ(Template::expandWithin(text, table, 1000), Template::expand(text, table));
    }
}

// What was measured: a 127 KB dialog repeating "{{env.A}}" 3,000 times with
// a variable of 100 kB would have grown to 300 MB.
TEST(TemplateBounds, the_repeated_variable_is_refused_before_it_is_built)
{
    const Dialog dialog = dialogWithTexts("Notice", repeated("{{env.A}}", 3000) + std::string(100'000, ' '), "OK");
    const TemplateTable table = {{"env.A", std::string(100'000, 'a')}};
    EXPECT_EQ(sizeErrorOf([&] { expanding(dialog, table, TemplateBounds{}); }),
              "An expanded text would take 286.2 MiB (300100000 bytes), more than the 16.0 MiB (16777207 bytes) one "
              "text may take");
}

// An expansion far larger than any memory is refused as quickly: it is
// counted, never built (the unbounded form would ask for a terabyte).
TEST(TemplateBounds, an_expansion_larger_than_memory_is_counted_not_built)
{
    const TemplateTable table = {{"big", std::string(16u << 20, 'b')}};
    const Dialog dialog = dialogWithTexts(repeated("{{big}}", 65536), "", "OK");
    EXPECT_EQ(Template::expandedSize(dialog.title.variants.at(""), table), std::size_t{1} << 40);
    EXPECT_EQ(sizeErrorOf([&] { expanding(dialog, table, TemplateBounds{}); }),
              "An expanded text would take 1048576.0 MiB (1099511627776 bytes), more than the 16.0 MiB (16777207 "
              "bytes) one text may take");
    EXPECT_EQ(sizeErrorOf([&] { Template::expandWithin(dialog.title.variants.at(""), table, maxFramePayload); }),
              "An expanded text would take 1048576.0 MiB (1099511627776 bytes), more than the 16.0 MiB (16777207 "
              "bytes) one text may take");
}

TEST(TemplateBounds, each_text_and_all_texts_together_are_bounded)
{
    const TemplateTable table = {{"v", std::string(100, 'v')}};
    const TemplateBounds bounds{300, 700};
    struct Case {
        const char* what;
        Dialog dialog;
        std::string error;
    };
    Dialog variants = dialogWithTexts("t", "m", "b");
    variants.message = LocalizedText({{"en", repeated("{{v}}", 3)}, {"de", repeated("{{v}}", 3) + "!"}});
    Dialog fields = dialogWithTexts("t", "m", "b");
    Field field("f", FieldType::text, LocalizedText(repeated("{{v}}", 3)));
    field.defaultValue = repeated("{{v}}", 3) + "d";
    fields.fields.push_back(field);
    Dialog captions = dialogWithTexts("t", "m", "b");
    captions.media.emplace_back(MediaKind::image, MediaRef::path("/p.png"));
    captions.media[0].caption = LocalizedText(repeated("{{v}}", 2));
    captions.media.push_back(captions.media[0]);
    captions.media.push_back(captions.media[0]);
    captions.media.push_back(captions.media[0]);

    const Case cases[] = {
        {"each text at its bound, all at theirs", dialogWithTexts("{{v}}", repeated("{{v}}", 3), repeated("{{v}}", 3)),
         ""},
        {"one text a byte over",
         dialogWithTexts("t", repeated("{{v}}", 3) + ".", "b"),
         "An expanded text would take 301 bytes, more than the 300 bytes one text may take"},
        {"all texts a byte over",
         dialogWithTexts("{{v}}.", repeated("{{v}}", 3), repeated("{{v}}", 3)),
         "Expanded texts would take 701 bytes, more than the 700 bytes one dialog may carry"},
        {"each language variant is a text of its own",
         variants,
         "An expanded text would take 301 bytes, more than the 300 bytes one text may take"},
        {"labels and default values count",
         fields,
         "An expanded text would take 301 bytes, more than the 300 bytes one text may take"},
        {"texts without placeholders count too",
         dialogWithTexts(std::string(300, 't'), std::string(300, 'm'), "{{v}}."),
         "Expanded texts would take 701 bytes, more than the 700 bytes one dialog may carry"},
        {"captions count", captions,
         "Expanded texts would take 803 bytes, more than the 700 bytes one dialog may carry"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sizeErrorOf([&] { expanding(c.dialog, table, bounds); }), c.error);
        if (c.error.empty()) {
            EXPECT_EQ(expanding(c.dialog, table, bounds), expanding(c.dialog, table));
        }
    }
}

TEST(TemplateBounds, the_error_names_its_kind_and_figures)
{
    try {
        expanding(dialogWithTexts("{{v}}{{v}}", "", ""), {{"v", "12345"}}, TemplateBounds{1000, 9});
        ADD_FAILURE() << "not refused";
    } catch (const TemplateSizeError& error) {
        EXPECT_EQ(error.kind(), TemplateSizeError::Kind::total);
        EXPECT_EQ(error.size(), 10u);
        EXPECT_EQ(error.bound(), 9u);
        const Error& base = error;
        EXPECT_STREQ(base.what(), "Expanded texts would take 10 bytes, more than the 9 bytes one dialog may carry");
    }
}

// Nothing is expanded with an empty table, so nothing grows: the dialog
// comes back as it is, placeholders and all, whatever the bounds.
TEST(TemplateBounds, an_empty_table_expands_nothing_and_refuses_nothing)
{
    const Dialog dialog = dialogWithTexts("{{user.fullName}}", std::string(50, 'm'), "OK");
    EXPECT_EQ(expanding(dialog, TemplateTable{}, TemplateBounds{10, 10}), dialog);
}

// The defaults take whatever one request to an agent can carry: texts that
// fill a whole frame between them pass.
TEST(TemplateBounds, a_dialog_that_fits_one_request_is_never_refused)
{
    const TemplateTable table = {{"v", std::string(1u << 20, 'v')}};
    const std::string rest(maxFramePayload - (15u << 20), 'r');
    const Dialog dialog = dialogWithTexts("{{v}}", repeated("{{v}}", 14), rest);
    const Dialog expanded = expanding(dialog, table, TemplateBounds{});
    EXPECT_EQ(expanded.message->variants.at("").size(), 14u << 20);
    EXPECT_EQ(expanded, expanding(dialog, table));
    EXPECT_NE(sizeErrorOf([&] { expanding(dialogWithTexts("{{v}}", repeated("{{v}}", 14), rest + "."), table,
                                          TemplateBounds{}); }),
              "");
}

// Pure: expansions on several threads at once give what one gives alone.
TEST(TemplateBounds, expansions_run_side_by_side_on_any_thread)
{
    const TemplateTable table = {{"who", "Ada"}, {"n", "42"}};
    const Dialog dialog = dialogWithTexts("Hi {{ who }}", repeated("{{n}},", 500), "{{who}}");
    const Dialog alone = expanding(dialog, table, TemplateBounds{});
    std::vector<std::future<Dialog>> running;
    for (int i = 0; i < 8; ++i)
        running.push_back(std::async(std::launch::async, [&] { return expanding(dialog, table, TemplateBounds{}); }));
    for (auto& result : running)
        EXPECT_EQ(result.get(), alone);
}

}  // namespace
}  // namespace tallowick
