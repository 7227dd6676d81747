/*
 * Checks MediaRef, which is one of: a symbol, inline data, a file path, a remote URL, a path with
 * a fallback, or a light/dark pair. References are read from shorthand texts and keyed maps.
 * Errors are read under an Icon key, so their paths begin with Icon. Each Value from writeMediaRef
 * must read back equal both directly and through a binary property list. remoteURLs and variant
 * walk nested pairs and fallbacks.
 */
#include "TallowickKit/Model/MediaRef.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

using namespace tallowick;

namespace {

MediaRef refFromJSON(const std::string& json)
{
    return readMediaRef(Reader(parseJSON(json)));
}

// Reads the document's Icon key, so messages carry the path as they would inside a dialog.
std::string refErrorOf(const std::string& json)
{
    Value doc = parseJSON(json);
    try {
        Reader(doc).keyed().read("Icon", readMediaRef);
    } catch (const DecodingError& e) {
        return e.what();
    }
    return "(no error)";
}

// A symbol with a name only, no colour and no effect.
MediaRef symbolNamed(std::string name)
{
    return MediaRef::symbol(SymbolSpec{std::move(name), std::nullopt, std::nullopt});
}

URL url(const char* text)
{
    // Dereferences the parse result; it is used only with texts the tests expect to parse.
    return *URL::parse(text);
}

std::string myHome()
{
    // Looks up the running user's home directory in the password database, or gives empty text
    // when there is no entry. The result predicts the expansion of ~.
    passwd* entry = getpwuid(getuid());
    return entry ? entry->pw_dir : "";
}

}  // namespace

TEST(MediaRef, reads_the_shorthand_texts)
{
    struct Case { const char* text; std::optional<MediaRef> expected; };
    // Surrounding blanks are trimmed, and after an sf: prefix the rest is kept as is. Lower-case
    // http and https URLs become remote references. A leading / or ~/ makes a path, with ~
    // expanded. Any other text containing / is refused, and other non-blank text is a symbol name.
    const Case cases[] = {
        {"gear", symbolNamed("gear")},
        {"sf:gear", symbolNamed("gear")},
        {"sf:", symbolNamed("")},
        {" \tsf: gear ", symbolNamed(" gear")},
        {"https://example.org/logo.png", MediaRef::remote(url("https://example.org/logo.png"))},
        {"http://example.org/logo.png", MediaRef::remote(url("http://example.org/logo.png"))},
        {"HTTPS://example.org/logo.png", std::nullopt},  // not lower case, and it contains "/"
        {"https://exa mple.org/x", std::nullopt},         // not a URL, then it contains "/"
        {"/Library/Logo.png", MediaRef::path("/Library/Logo.png")},
        {"~/Logo.png", MediaRef::path(myHome() + "/Logo.png")},
        {"images/logo.png", std::nullopt},
        {"", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MediaRef::shorthand(c.text), c.expected);
    }
}

TEST(MediaRef, reads_each_keyed_form)
{
    struct Case { const char* what; const char* json; MediaRef expected; };
    // In a map, SFSymbol takes precedence over URL. Data may break its base64 over lines. Path
    // keeps ~ unexpanded, and a SHA256 given with a path is not part of the result. A URL key
    // accepts any scheme and lower-cases its digest. A lone Dark fills both sides, and a null
    // SFSymbol counts as absent.
    const Case cases[] = {
        {"symbol with colour and effect", R"({"SFSymbol":"gear","Color":"#fff","Effect":"pulse"})",
         MediaRef::symbol(SymbolSpec{"gear", ColorSpec{"#fff", std::nullopt}, "pulse"})},
        {"a symbol wins over a URL", R"({"SFSymbol":"gear","URL":"https://e.org/a.png"})", symbolNamed("gear")},
        {"base64 broken over lines", R"({"Data":"aGVs\nbG8=\n","Type":"txt"})",
         MediaRef::inlineData(Bytes{'h', 'e', 'l', 'l', 'o'}, "txt")},
        {"a path keeps its tilde", R"({"Path":"~/Logo.png","SHA256":"ab"})", MediaRef::path("~/Logo.png")},
        {"path with remote fallback", R"({"Path":"/a.png","Fallback":"https://e.org/b.png"})",
         MediaRef::withFallback("/a.png", MediaRef::remote(url("https://e.org/b.png")))},
        {"remote with digest in lower case", R"({"URL":"https://e.org/a.png","SHA256":"ABCDEF","Required":false})",
         MediaRef::remote(url("https://e.org/a.png"), "abcdef", std::nullopt, false)},
        {"any scheme at this level", R"({"URL":"ftp://e.org/a.png"})", MediaRef::remote(url("ftp://e.org/a.png"))},
        {"only dark serves both", R"({"Dark":"moon"})", MediaRef::appearance(symbolNamed("moon"), symbolNamed("moon"))},
        {"a null SFSymbol is absent", R"({"SFSymbol":null,"Path":"/a"})", MediaRef::path("/a")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refFromJSON(c.json), c.expected);
    }
}

TEST(MediaRef, reports_failures_with_the_fixed_texts_at_their_paths)
{
    struct Case { const char* json; const char* error; };
    // A null Data reports missing String value, which differs from a wrong kind. Nested failures
    // extend the path, as in Icon.Light.Dark.
    const Case cases[] = {
        {R"({"Icon":"images/logo.png"})", "Icon: Invalid media reference 'images/logo.png'"},
        {R"({"Icon":"HTTPS://e.org/a.png"})", "Icon: Invalid media reference 'HTTPS://e.org/a.png'"},
        {R"({"Icon":{"Data":"aGk*"}})", "Icon.Data: Data is not valid base64"},
        {R"({"Icon":{"Data":null}})", "Icon.Data: missing String value"},
        {R"({"Icon":{"Data":5}})", "Icon.Data: expected String"},
        {R"({"Icon":{"URL":"logo.png"}})", "Icon.URL: Invalid URL 'logo.png'"},
        {R"({"Icon":{"Light":null,"Dark":null}})", "Icon: Light/Dark media is empty"},
        {R"({"Icon":{}})", "Icon: Media needs one of SFSymbol, Data, Path, URL, Light/Dark"},
        {R"({"Icon":{"SFSymbol":5}})", "Icon.SFSymbol: expected String"},
        {R"({"Icon":{"URL":"https://e.org/a","Required":"no"}})", "Icon.Required: expected Bool"},
        {R"({"Icon":{"Path":"/a","Fallback":"a/b"}})", "Icon.Fallback: Invalid media reference 'a/b'"},
        {R"({"Icon":{"Light":{"Dark":{}}}})",
         "Icon.Light.Dark: Media needs one of SFSymbol, Data, Path, URL, Light/Dark"},
        {R"({"Icon":5})", "Icon: expected Dictionary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(refErrorOf(c.json), c.error);
    }
}

TEST(MediaRef, deep_nesting_fails_instead_of_overflowing)
{
    // One hundred nested Dark maps must end with an error mentioning nesting too deep, rather than
    // unbounded recursion.
    std::string json = R"({"Icon":)";
    for (int i = 0; i < 100; ++i)
        json += R"({"Dark":)";
    json += R"("moon")";
    // One hundred braces close the Dark maps, and one more closes the outer object.
    json += std::string(100, '}') + "}";
    std::string error = refErrorOf(json);
    EXPECT_NE(error.find("nesting too deep"), std::string::npos) << error;
}

TEST(MediaRef, writes_the_keyed_form_that_reads_back_equal)
{
    struct Case { const char* json; const char* written; };
    // The writer always emits the keyed form, even for a shorthand input. Required is written only
    // when false, the digest lower-cased, a lone Dark as both sides, and a shorthand fallback in
    // keyed form.
    const Case cases[] = {
        {R"("gear")", R"({"SFSymbol":"gear"})"},
        {R"({"SFSymbol":"gear","Color":{"Light":"#fff","Dark":"#000"},"Effect":"pulse"})",
         R"({"SFSymbol":"gear","Color":{"Light":"#fff","Dark":"#000"},"Effect":"pulse"})"},
        {R"({"Data":"aGk=","Type":"png"})", R"({"Data":"aGk=","Type":"png"})"},
        {R"("/a.png")", R"({"Path":"/a.png"})"},
        {R"({"URL":"https://e.org/a.png","SHA256":"AB"})", R"({"URL":"https://e.org/a.png","SHA256":"ab"})"},
        {R"({"URL":"https://e.org/a.png","Required":false})", R"({"URL":"https://e.org/a.png","Required":false})"},
        {R"({"URL":"https://e.org/a.png","Required":true})", R"({"URL":"https://e.org/a.png"})"},
        {R"({"Dark":"moon"})", R"({"Light":{"SFSymbol":"moon"},"Dark":{"SFSymbol":"moon"}})"},
        {R"({"Path":"/a","Fallback":"gear"})", R"({"Path":"/a","Fallback":{"SFSymbol":"gear"}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        MediaRef ref = refFromJSON(c.json);
        Value written = writeMediaRef(ref);
        EXPECT_EQ(toJSON(written), c.written);
        EXPECT_EQ(readMediaRef(Reader(written)), ref);
        EXPECT_EQ(readMediaRef(Reader(parsePlist(toPlist(written, PlistFormat::binary)))), ref);
        EXPECT_EQ(std::hash<MediaRef>()(ref), std::hash<MediaRef>()(readMediaRef(Reader(written))));
    }
}

TEST(MediaRef, inline_data_reads_from_property_list_data_and_text)
{
    // In a property list, Data may be a data value or base64 text; both give the bytes 1 and 2.
    Value asData = parsePlist(toPlist(Value(ValueMap{{"Data", Value(Bytes{1, 2})}}), PlistFormat::xml));
    EXPECT_EQ(readMediaRef(Reader(asData)), MediaRef::inlineData(Bytes{1, 2}));
    Value asText = parsePlist(toPlist(Value(ValueMap{{"Data", Value("AQI=\n")}}), PlistFormat::xml));
    EXPECT_EQ(readMediaRef(Reader(asText)), MediaRef::inlineData(Bytes{1, 2}));
}

TEST(MediaRef, lists_remote_urls_and_picks_variants)
{
    // remoteURLs collects a path's remote fallback, both sides of each pair and of any nested
    // pair, in order and with duplicates. A symbol hides a URL given beside it.
    MediaRef pathWithRemote = refFromJSON(R"({"Path":"/a","Fallback":"https://e.org/b.png"})");
    ASSERT_EQ(pathWithRemote.remoteURLs().size(), 1u);
    EXPECT_EQ(pathWithRemote.remoteURLs()[0].absoluteString(), "https://e.org/b.png");

    MediaRef symbolAndURL = refFromJSON(R"({"SFSymbol":"gear","URL":"https://e.org/a.png"})");
    EXPECT_TRUE(symbolAndURL.remoteURLs().empty());

    MediaRef pair = refFromJSON(R"({"Light":{"URL":"https://e.org/l.png","Fallback":"https://e.org/f.png"},
                                  "Dark":{"Dark":"https://e.org/d.png"}})");
    std::vector<std::string> urls;
    for (const URL& u : pair.remoteURLs())
        urls.push_back(u.absoluteString());
    EXPECT_EQ(urls, (std::vector<std::string>{"https://e.org/l.png", "https://e.org/f.png", "https://e.org/d.png",
                                              "https://e.org/d.png"}));
    // Duplicates are kept: a pair given only "Dark" holds it twice. Nested pairs resolve fully.
    EXPECT_EQ(pair.variant(true), MediaRef::remote(url("https://e.org/d.png")));
    EXPECT_EQ(pair.variant(false).remoteURLs().size(), 2u);
    // A pair inside a fallback is left alone.
    MediaRef remoteWithPair = refFromJSON(R"({"URL":"https://e.org/a.png","Fallback":{"Light":"sun","Dark":"moon"}})");
    EXPECT_EQ(remoteWithPair.variant(true), remoteWithPair);
}

TEST(SymbolSpec, has_its_own_coded_form)
{
    // SymbolSpec is written with its own lower-case keys name and color, and the absent effect is
    // left out.
    SymbolSpec spec{"gear", ColorSpec{"#fff", std::nullopt}, std::nullopt};
    EXPECT_EQ(toJSON(writeSymbolSpec(spec)), R"({"name":"gear","color":"#fff"})");
    EXPECT_EQ(readSymbolSpec(Reader(writeSymbolSpec(spec))), spec);
}
