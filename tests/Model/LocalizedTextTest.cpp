/*
 * Checks LocalizedText, a text given either as a plain string or as a map from language tags to
 * variants with an optional default entry. Cases cover the choice made by resolved for a list of
 * preferred tags, the language codes produced by languageCode, and round trips through
 * readLocalizedText and writeLocalizedText. They also check error paths for wrong value kinds and
 * a very large map.
 */
#include "TallowickKit/Model/LocalizedText.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

using namespace tallowick;

namespace {

// Reads straight from the parsed root; errors propagate.
LocalizedText textFromJSON(const char* json)
{
    return readLocalizedText(Reader(parseJSON(json)));
}

}  // namespace

TEST(LocalizedText, resolves_in_the_documented_order)
{
    struct Case { const char* what; const char* json; std::vector<std::string> languages; const char* expected; };
    // Taken together, the cases give this order. For each preferred tag in turn, try the exact tag
    // and then its language code. Then try the variant named by default, then en, then the
    // smallest key, where the untagged empty key sorts first. An empty map, or one holding only
    // default, resolves to empty text. Only lower-case default is special.
    const Case cases[] = {
        {"a plain text ignores the languages", R"("Hi")", {"de"}, "Hi"},
        {"default language before en", R"({"en":"E","de":"D","default":"de"})", {"fr-FR"}, "D"},
        {"en without a default", R"({"en":"E","de":"D"})", {"fr-FR"}, "E"},
        {"smallest key last", R"({"fr":"F","de":"D"})", {"it"}, "D"},
        {"untagged text wins among the smallest keys", R"({"":"U","de":"D"})", {"it"}, "U"},
        {"language code of a region tag", R"({"de":"D","en":"E"})", {"de-CH"}, "D"},
        {"exact tag before its language code", R"({"de":"D","de-CH":"CH"})", {"de-CH"}, "CH"},
        {"separators are not converted", R"({"de-CH":"CH","fr":"F"})", {"de_CH"}, "CH"},
        {"underscore tags have a language code too", R"({"de":"D","en":"E"})", {"de_CH"}, "D"},
        {"both lookups of one tag before the next", R"({"de":"D","fr-CA":"F"})", {"fr", "de"}, "D"},
        {"an empty map", R"({})", {"de"}, ""},
        {"only a default entry", R"({"default":"de"})", {"de"}, ""},
        {"Default with a capital is a variant", R"({"Default":"X","en":"E"})", {"Default"}, "X"},
        {"no languages at all", R"({"de":"D","en":"E"})", {}, "E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(textFromJSON(c.json).resolved(c.languages), c.expected);
    }
}

TEST(LocalizedText, language_codes_come_from_the_locale_parser)
{
    struct Case { const char* tag; const char* code; };
    // Results follow the locale parser rather than a plain split at a separator. und-CH gives un,
    // while 123 and é come back unchanged.
    const Case cases[] = {
        {"de-CH", "de"}, {"de_CH", "de"}, {"DE-ch", "de"}, {"zh-Hant-TW", "zh"},
        {"es-419", "es"}, {"und-CH", "un"}, {"123", "123"}, {"", ""}, {"é", "é"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(languageCode(c.tag), c.code);
    }
}

TEST(LocalizedText, reads_and_writes_both_forms)
{
    LocalizedText plain = textFromJSON(R"("Hi")");
    EXPECT_EQ(plain, LocalizedText("Hi"));
    EXPECT_EQ(writeLocalizedText(plain), Value("Hi"));

    LocalizedText map = textFromJSON(R"({"en":"E","":"U","default":"en"})");
    // The default entry is held apart from the variants, so only en and the untagged key are
    // counted.
    EXPECT_EQ(map.variants.size(), 2u);
    EXPECT_EQ(map.defaultLanguage, "en");
    EXPECT_EQ(readLocalizedText(Reader(writeLocalizedText(map))), map);

    // A lone untagged text always resolves to itself, so its default
    // language is not written and the text reads back without it.
    LocalizedText loneWithDefault = textFromJSON(R"({"":"U","default":"en"})");
    EXPECT_EQ(loneWithDefault.defaultLanguage, "en");
    EXPECT_EQ(loneWithDefault.resolved({"de"}), "U");
    EXPECT_EQ(writeLocalizedText(loneWithDefault), Value("U"));

    LocalizedText onlyDefault = textFromJSON(R"({"default":"de"})");
    // With no variants, the map is written back as a map so its default entry is kept.
    EXPECT_EQ(toJSON(writeLocalizedText(onlyDefault)), R"({"default":"de"})");

    LocalizedText empty("");
    EXPECT_EQ(empty.resolved({"de"}), "");
    EXPECT_EQ(writeLocalizedText(empty), Value(""));

    // Property lists read the same.
    Value plist = parsePlist(toPlist(parseJSON(R"({"en":"E","default":"en"})"), PlistFormat::binary));
    EXPECT_EQ(readLocalizedText(Reader(plist)), textFromJSON(R"({"en":"E","default":"en"})"));
    EXPECT_EQ(std::hash<LocalizedText>()(map), std::hash<LocalizedText>()(readLocalizedText(Reader(writeLocalizedText(map)))));
}

TEST(LocalizedText, refuses_values_that_are_not_texts)
{
    struct Case { const char* json; const char* error; };
    // A value that is neither string nor map reports expected Dictionary. Inside a map, every
    // value, default included, must be a string, and the error path adds the key.
    const Case cases[] = {
        {R"({"T":5})", "T: expected Dictionary"},
        {R"({"T":["a"]})", "T: expected Dictionary"},
        {R"({"T":{"en":5}})", "T.en: expected String"},
        {R"({"T":{"default":true}})", "T.default: expected String"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Value doc = parseJSON(c.json);
        try {
            Reader(doc).keyed().read("T", readLocalizedText);
            ADD_FAILURE() << "accepted";
        } catch (const DecodingError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(LocalizedText, a_map_with_many_variants_reads_in_one_pass)
{
    // Texts of one-off dialogs come from any local user; a map of many tags
    // must not cost a key search per tag.
    ValueMap variants;
    // Builds 100000 distinct tags plus a default. Only the count and the default are checked, so
    // the test guards running time.
    for (int i = 0; i < 100000; ++i)
        variants.appendNew("x-" + std::to_string(i), Value("t"));
    variants.appendNew("default", Value("x-7"));
    LocalizedText text = readLocalizedText(Reader(Value(std::move(variants))));
    EXPECT_EQ(text.variants.size(), 100000u);
    EXPECT_EQ(text.defaultLanguage, "x-7");
}
