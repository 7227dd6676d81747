// The configuration loader: choice of format, the single-dialog rule,
// profiles, files, pruning of empty values, the product-domain test, the
// error texts and the in-process unwrapping of signed profiles.

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

namespace tallowick {
namespace {

// Reads a fixture from the config folder under TALLOWICK_FIXTURES as raw bytes; a missing file
// records a failure and yields an empty string.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TALLOWICK_FIXTURES) + "/config/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each case feeds JSON text to prunedJSON and compares compact JSON: blank strings, including
// Unicode spaces, empty lists, empty maps and nulls vanish, and a container emptied by that
// removal vanishes in turn.
TEST(ConfigLoader, pruning_removes_empty_values_bottom_up) {
    struct Case {
        const char* what;
        const char* json;
        const char* pruned;  // compact JSON of the result
    };
    // In the second case the first Dialogs item holds only white space, so it prunes to an empty
    // map and is dropped, leaving one item.
    const Case cases[] = {
        {"blank title, empty list and empty text inside a map all go",
         R"({"Title":"  ","Buttons":[],"Message":{"en":""}})", "{}"},
        {"an item whose values are all empty leaves its list",
         R"({"Dialogs":[{"ID":" \n\t"},{"ID":"a"}]})", R"({"Dialogs":[{"ID":"a"}]})"},
        {"texts are kept untrimmed", R"({"Title":"  Hi "})", R"({"Title":"  Hi "})"},
        {"numbers, booleans and zero stay", R"({"A":0,"B":false,"C":[null,1]})",
         R"({"A":0,"B":false,"C":[1]})"},
        {"Unicode white space counts as blank", "{\"T\":\"\\u00a0\\u2028\\u3000\"}", "{}"},
        {"key order is kept", R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
        {"a top-level list that prunes away becomes an empty map", "[null,[]]", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ConfigLoader::prunedJSON(c.json), c.pruned);
    }
    // A nest that is empty all the way down prunes to nothing: the inner empty map goes, then its
    // list, then the map under "a", then the top map, so pruneEmpty returns an empty optional.
    EXPECT_FALSE(ConfigLoader::pruneEmpty(parseJSON(R"({"a":{"b":[{}]}})")));
    // A scalar that is not empty comes back unchanged.
    EXPECT_EQ(*ConfigLoader::pruneEmpty(Value(3)), Value(3));
}

TEST(ConfigLoader, pruned_json_of_text_that_is_not_json_fails_as_invalid_json) {
    // An unterminated brace, empty text, a property list and a number beyond double range all fail
    // as unsupportedFormat with the "invalid JSON" detail, not as a decoding error.
    for (const char* text : {"{", "", "<plist/>", "{\"a\":1.5e400}"}) {
        SCOPED_TRACE(text);
        try {
            ConfigLoader::prunedJSON(text);
            ADD_FAILURE() << "no failure";
        } catch (const ConfigLoaderError& error) {
            EXPECT_EQ(error.kind(), ConfigLoaderError::Kind::unsupportedFormat);
            EXPECT_STREQ(error.what(), "Unsupported format: invalid JSON");
        }
    }
}

// description() is the kind's fixed prefix, a colon and the detail; noTallowickPayload has no
// detail, and detail() returns the detail text alone.
TEST(ConfigLoader, error_texts_are_fixed_text_and_detail) {
    EXPECT_EQ(ConfigLoaderError::unreadable("/x/y.json").description(), "Cannot read file: /x/y.json");
    EXPECT_EQ(ConfigLoaderError::unsupportedFormat("not JSON or property list").description(),
              "Unsupported format: not JSON or property list");
    EXPECT_EQ(ConfigLoaderError::decoding("Title: expected String").description(),
              "Invalid configuration: Title: expected String");
    EXPECT_EQ(ConfigLoaderError::noTallowickPayload().description(), "No Tallowick payload found in profile");
    EXPECT_EQ(ConfigLoaderError::unreadable("/p").detail(), "/p");
}

TEST(ConfigLoader, describe_is_the_path_and_the_problem) {
    CodingPath path{CodingKey::key("Workflows"), CodingKey::position(0), CodingKey::key("Stages"),
                    CodingKey::position(1)};
    // Keys in the path join with dots, positions go in brackets, the missing key is appended last
    // and ": required key missing" follows.
    EXPECT_EQ(ConfigLoader::describe(DecodingError::keyNotFound(path, "DialogID")),
              "Workflows[0].Stages[1].DialogID: required key missing");
    // An empty path leaves nothing before the colon.
    EXPECT_EQ(ConfigLoader::describe(DecodingError::typeMismatch({}, "Dictionary")), ": expected Dictionary");
}

TEST(ConfigLoader, product_domains_are_the_base_and_its_dotted_subdomains) {
    struct Case {
        const char* domain;
        bool belongs;
    };
    // A domain belongs when it is the base itself, matched case for case, or the base followed by
    // a dot and anything, even nothing; a longer last label, a shorter one or a prefix before the
    // base does not.
    const Case cases[] = {
        {"com.copperfen.Tallowick", true},       {"com.copperfen.Tallowick.extra", true},
        {"com.copperfen.Tallowick.", true},      {"com.copperfen.TallowickX", false},
        {"com.copperfen.tallowick", false},      {"com.copperfen.Tallowic", false},
        {"", false},                             {"org.example.com.copperfen.Tallowick", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.domain);
        EXPECT_EQ(ConfigLoader::isTallowickDomain(c.domain), c.belongs);
    }
}

TEST(ConfigLoader, a_signed_profile_unwraps_to_its_signed_content) {
    // The content taken out of the signed fixture must equal the unsigned fixture byte for byte.
    std::optional<std::string> content = ConfigLoader::unwrapSignedProfile(fixture("signed.mobileconfig"));
    ASSERT_TRUE(content);
    EXPECT_EQ(*content, fixture("profile.mobileconfig"));
    // The content is the profile's property list.
    EXPECT_TRUE(parsePlist(*content).getMap());
}

TEST(ConfigLoader, content_whose_signature_does_not_verify_is_not_used) {
    // One byte of the signed content changed: the signature no longer matches.
    EXPECT_FALSE(ConfigLoader::unwrapSignedProfile(fixture("tampered.mobileconfig")));
    // A detached signature carries no content at all.
    EXPECT_FALSE(ConfigLoader::unwrapSignedProfile(fixture("detached-signature.p7s")));
}

TEST(ConfigLoader, data_that_is_no_envelope_unwraps_to_nothing) {
    std::string signedProfile = fixture("signed.mobileconfig");
    // Empty data, a plain unsigned profile, two short byte strings and the signed fixture cut in
    // half must each yield an empty optional; a throw would fail the test.
    const std::string cases[] = {
        "",
        fixture("profile.mobileconfig"),
        std::string("\x30\x00", 2),
        std::string("\x30\x82\xff\xff", 4),
        signedProfile.substr(0, signedProfile.size() / 2),
    };
    for (const std::string& data : cases)
        EXPECT_FALSE(ConfigLoader::unwrapSignedProfile(data)) << data.size() << " bytes";
}


// The error a load fails with, or "" when it loads.
std::string repeated(const std::string& text, int times) {
    // Concatenates text the given number of times; zero or a negative count yields an empty
    // string.
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Runs load and returns the ConfigLoaderError's description, or "" when load returns; an exception
// of any other type passes through to the test.
template <class F>
std::string loadError(F load) {
    try {
        load();
    } catch (const ConfigLoaderError& error) {
        return error.description();
    }
    return "";
}

// Loaded holds either a Dialog, meaning the single-dialog form was chosen, or a ConfigDocument.
bool isDialog(const ConfigLoader::Loaded& loaded) { return std::holds_alternative<Dialog>(loaded); }

// Turns JSON text into an XML property list, so the same data can be fed in both formats.
std::string xmlPlist(const char* json) { return toPlist(parseJSON(json), PlistFormat::xml); }

TEST(ConfigLoader, the_format_is_chosen_by_the_hint_or_the_first_byte_after_blanks) {
    // Sixty-four spaces fill the span searched for the first meaningful byte, so a brace at byte
    // 64 falls outside it and only a hint can make it JSON.
    const std::string blanks64(64, ' ');
    struct Case {
        const char* what;
        std::string data;
        const char* hint;
        const char* error;  // "" when it loads as a document
    };
    // Without a hint a brace after blanks means JSON and a property list is known by its own form;
    // a byte-order mark or a list bracket matches neither. For nesting the outer map counts as one
    // level, so 127 brackets make 128 levels and load, while 129 make 130 and fail.
    const Case cases[] = {
        {"JSON after spaces and line breaks", " \r\n\t {\"Dialogs\":[]}", "", ""},
        {"a byte-order mark hides the brace", "\xEF\xBB\xBF{}", "",
         "Unsupported format: not JSON or property list"},
        {"the json hint reads past a byte-order mark", "\xEF\xBB\xBF{}", "json", ""},
        {"64 blanks before the brace hide it", blanks64 + "{}", "",
         "Unsupported format: not JSON or property list"},
        {"the same with the json hint", blanks64 + "{}", "json", ""},
        {"a property list with the json hint is invalid JSON", xmlPlist("{}"), "json",
         "Unsupported format: invalid JSON"},
        {"a JSON list without the hint", "[1]", "", "Unsupported format: not JSON or property list"},
        {"a JSON list with the hint fails at the top level", "[1]", "json",
         "Invalid configuration: : expected Dictionary"},
        {"a property list whose top level is a list", xmlPlist("[1]"), "plist",
         "Unsupported format: not JSON or property list"},
        {"an XML property list", xmlPlist(R"({"Dialogs":[{"ID":"a","Title":"T"}]})"), "plist", ""},
        {"a binary property list", toPlist(parseJSON(R"({"Workflows":{"ID":"w"}})"), PlistFormat::binary), "",
         ""},
        {"an empty file", "", "", "Unsupported format: not JSON or property list"},
        {"a file starting like a signature that is none", std::string("\x30\x03" "abc", 5), "",
         "Unsupported format: not JSON or property list"},
        // Too deep is not "unreadable": the reason names the limit.
        {"JSON nested deeper than 128 levels", "{\"A\":" + std::string(129, '[') + std::string(129, ']') + "}", "",
         "Unsupported format: nesting too deep (more than 128 levels)"},
        {"JSON nested 128 levels is read", "{\"A\":" + std::string(127, '[') + std::string(127, ']') + "}", "", ""},
        {"a property list nested deeper than 128 levels",
         "<plist><dict><key>A</key>" + repeated("<array>", 200) + repeated("</array>", 200) + "</dict></plist>",
         "plist", "Unsupported format: nesting too deep (more than 128 levels)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wherever a load returns it must give a document rather than a dialog; only the thrown
        // text is compared with the case's error.
        EXPECT_EQ(loadError([&] { EXPECT_FALSE(isDialog(ConfigLoader::load(c.data, c.hint))); }), c.error);
    }
}

TEST(ConfigLoader, a_top_level_with_title_and_no_document_lists_is_a_single_dialog) {
    struct Case {
        const char* what;
        const char* json;
        bool asJSON;
        bool dialog;
    };
    // The property-list test for the dialog form runs before pruning, so the empty Dialogs list
    // still counts there and makes a document, while JSON is pruned first and the same data
    // becomes a dialog.
    const Case cases[] = {
        {"a dialog in JSON", R"({"ID":"d","Title":"Hi"})", true, true},
        {"an empty Dialogs list is pruned before the JSON test", R"({"Title":"Hi","Dialogs":[]})", true, true},
        {"the property-list test runs before pruning", R"({"Title":"Hi","Dialogs":[]})", false, false},
        {"a blank JSON title is pruned, so it is a document", R"({"Title":"  "})", true, false},
        {"Workflows beside a title make a document", R"({"Title":"Hi","Workflows":{"ID":"w"}})", true, false},
        {"a dialog as a property list", R"({"ID":"d","Title":"Hi"})", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigLoader::Loaded loaded =
            c.asJSON ? ConfigLoader::load(c.json, "json") : ConfigLoader::load(xmlPlist(c.json), "plist");
        EXPECT_EQ(isDialog(loaded), c.dialog);
    }
    // A blank title still selects the dialog form of a property list; the
    // dialog reader then misses it.
    EXPECT_EQ(loadError([] { ConfigLoader::load(xmlPlist(R"({"Title":"  "})"), ""); }),
              "Invalid configuration: Title: required key missing");
    // With no hint, JSON text holding an ID and a Title loads as a Dialog that keeps its id.
    Dialog dialog = std::get<Dialog>(ConfigLoader::load(std::string(R"({"ID":"d","Title":"Hi"})"), ""));
    EXPECT_EQ(dialog.id, "d");
}

TEST(ConfigLoader, empty_documents_load_with_every_default) {
    // A map of empty Settings and a Dialogs list of null and a blank string prune away entirely,
    // so all three inputs equal a default-constructed ConfigDocument.
    for (const std::string& data : {std::string("{}"), std::string(R"({"Settings":{},"Dialogs":[null," "]})"),
                                    xmlPlist("{}")}) {
        SCOPED_TRACE(data);
        ConfigLoader::Loaded loaded = ConfigLoader::load(data, "");
        ASSERT_TRUE(std::holds_alternative<ConfigDocument>(loaded));
        EXPECT_EQ(std::get<ConfigDocument>(loaded), ConfigDocument{});
    }
}

TEST(ConfigLoader, decoding_failures_name_the_path_of_keys) {
    // The first stage has its DialogID and the second has only Until, so decoding fails at
    // Workflows[0].Stages[1].
    const char* json = R"({"Dialogs":[{"ID":"d","Title":"T"}],
        "Workflows":[{"ID":"w","Stages":[{"DialogID":"d"},{"Until":{"Runs":2}}]}]})";
    const char* expected = "Invalid configuration: Workflows[0].Stages[1].DialogID: required key missing";
    EXPECT_EQ(loadError([&] { ConfigLoader::load(json, "json"); }), expected);
    // The property list of the same data reports the same path of keys.
    EXPECT_EQ(loadError([&] { ConfigLoader::load(xmlPlist(json), "plist"); }), expected);
    // decodeDialogJSON reads a dialog directly, so a missing Title fails with the path "Title".
    EXPECT_EQ(loadError([] { ConfigLoader::decodeDialogJSON(R"({"ID":"d"})"); }),
              "Invalid configuration: Title: required key missing");
    EXPECT_EQ(loadError([] { ConfigLoader::decodeDialogJSON("{"); }), "Unsupported format: invalid JSON");
}

TEST(ConfigLoader, a_dialog_given_as_json_text_is_always_read_as_a_dialog) {
    // Document keys beside the dialog fields do not switch it to the document form, and even the
    // non-map Dialogs entry 1 does not stop it loading.
    Dialog dialog = ConfigLoader::decodeDialogJSON(R"({"ID":"d","Title":"Hi","Workflows":[],"Dialogs":[1]})");
    EXPECT_EQ(dialog.id, "d");
}

// A profile around the given payloads, as a property list.
std::string profileWith(const std::string& payloadsJSON) {
    // Wraps the payload list as the PayloadContent of a Configuration map and returns it as XML
    // property-list text; the argument must be JSON text.
    return xmlPlist(("{\"PayloadType\":\"Configuration\",\"PayloadContent\":" + payloadsJSON + "}").c_str());
}

TEST(ConfigLoader, profiles_give_their_product_payloads_combined) {
    // Managed preferences contribute the mcx_preference_settings of product domains, so the dialog
    // under "com.other" is dropped, as is the dialog of the wifi payload; the product payload adds
    // dialog p.
    const std::string managed = R"({"PayloadType":"com.apple.ManagedClient.preferences","PayloadContent":{
        "com.copperfen.Tallowick.b":{"Forced":[{"mcx_preference_settings":{"Dialogs":{"ID":"m","Title":"M"}}}]},
        "com.other":{"Forced":[{"mcx_preference_settings":{"Dialogs":{"ID":"x","Title":"X"}}}]}}})";
    const std::string setOnce = R"({"PayloadType":"com.apple.ManagedClient.preferences","PayloadContent":{
        "com.copperfen.Tallowick":{"Forced":[{"other":1}],
            "Set-Once":[{"mcx_preference_settings":{"Settings":{"LogLevel":"debug"}}}]}}})";
    const std::string product = R"({"PayloadType":"com.copperfen.Tallowick","PayloadUUID":"U",
        "PayloadIdentifier":"p","Dialogs":[{"ID":"p","Title":"P"}],"Settings":{"LogLevel":"error"}})";
    const std::string other = R"({"PayloadType":"com.apple.wifi.managed","Dialogs":{"ID":"o","Title":"O"}})";

    ConfigLoader::Loaded loaded = ConfigLoader::load(profileWith("[" + managed + "," + setOnce + "," + other +
                                                                 "," + product + "]"),
                                                     "mobileconfig");
    const ConfigDocument& document = std::get<ConfigDocument>(loaded);
    std::vector<std::string> dialogs;
    for (const Dialog& dialog : document.dialogs)
        dialogs.push_back(dialog.id);
    // Dialogs follow payload order: m from the managed payload comes before p from the product
    // payload.
    EXPECT_EQ(dialogs, (std::vector<std::string>{"m", "p"}));
    // "Set-Once" stands in for a "Forced" entry without settings, and its
    // settings come first.
    ASSERT_TRUE(document.settings);
    // The product payload's "error" level does not replace the earlier "debug".
    EXPECT_EQ(document.settings->logLevel, LogLevel::debug);

    Value profile = parseJSON("{\"PayloadContent\":[" + managed + "," + product + "]}");
    // documents takes the profile map and pairs each contributing domain with its document in
    // payload order; the product payload appears under the base domain.
    auto domains = ConfigLoader::documents(*profile.getMap());
    ASSERT_EQ(domains.size(), 2u);
    EXPECT_EQ(domains[0].first, "com.copperfen.Tallowick.b");
    EXPECT_EQ(domains[1].first, "com.copperfen.Tallowick");
}

TEST(ConfigLoader, a_profile_without_product_payloads_fails) {
    struct Case {
        const char* what;
        std::string payloads;
        const char* error;
    };
    // A list holding any element that is not a map counts as having no product payload, even
    // beside a valid one; an empty product payload still counts and loads as an empty document.
    const Case cases[] = {
        {"only other types", R"([{"PayloadType":"com.apple.wifi.managed"},{"Dialogs":[]}])",
         "No Tallowick payload found in profile"},
        {"a list with an element that is not a dictionary counts as none",
         R"([{"PayloadType":"com.copperfen.Tallowick"},"x"])", "No Tallowick payload found in profile"},
        {"managed preferences of a product domain without settings",
         R"([{"PayloadType":"com.apple.ManagedClient.preferences","PayloadContent":{
              "com.copperfen.Tallowick":{"Forced":[{"mcx_preference_settings":"x"}]}}}])",
         "No Tallowick payload found in profile"},
        {"a product payload that decodes to an empty document is one", R"([{"PayloadType":"com.copperfen.Tallowick"}])",
         ""},
        {"a product payload that does not decode",
         R"([{"PayloadType":"com.copperfen.Tallowick","Dialogs":[{"Title":"T","Style":"odd"}]}])",
         "Invalid configuration: Dialogs[0].Style: Unknown style 'odd'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No hint is given, so the profile has to be recognized from its content.
        EXPECT_EQ(loadError([&] { ConfigLoader::load(profileWith(c.payloads), ""); }), c.error);
    }
}

TEST(ConfigLoader, a_signed_profile_loads_and_a_tampered_one_does_not) {
    // The signed fixture unwraps to a profile with the single dialog "welcome".
    ConfigLoader::Loaded loaded = ConfigLoader::load(fixture("signed.mobileconfig"), "mobileconfig");
    const ConfigDocument& document = std::get<ConfigDocument>(loaded);
    ASSERT_EQ(document.dialogs.size(), 1u);
    EXPECT_EQ(document.dialogs[0].id, "welcome");
    // A tampered profile is not unwrapped, so its bytes go to format detection and are neither
    // JSON nor a property list.
    EXPECT_EQ(loadError([] { ConfigLoader::load(fixture("tampered.mobileconfig"), "mobileconfig"); }),
              "Unsupported format: not JSON or property list");
}

// Gives each test its own folder under the gtest temporary directory, named by the process id and
// removed with all its contents after the test.
class ConfigLoaderFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(::testing::TempDir()) /
               ("config-loader-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Creates or overwrites the named file with the exact bytes and returns its path; the stream
    // closes at the end of the statement, before the path is used.
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(ConfigLoaderFiles, the_extension_in_lower_case_is_the_hint) {
    // Blanks past the first 64 bytes: only the hint makes this JSON.
    std::filesystem::path upper = write("doc.JSON", std::string(70, '\n') + R"({"Dialogs":[]})");
    // The upper-case ".JSON" extension is lowered to the json hint, so the brace after 70 line
    // breaks is still read.
    EXPECT_FALSE(isDialog(ConfigLoader::load(upper)));
    // With no extension there is no hint and the brace lies past the searched span, so the file is
    // refused.
    std::filesystem::path none = write("doc", std::string(70, '\n') + "{}");
    EXPECT_EQ(loadError([&] { ConfigLoader::load(none); }), "Unsupported format: not JSON or property list");
}

TEST_F(ConfigLoaderFiles, what_is_not_a_readable_regular_file_is_unreadable) {
    std::filesystem::path fifo = dir_ / "pipe.json";
    // The FIFO must be created, owner read and write only, before the cases can run.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO without a writer, a directory, a device of endless bytes and a
    // missing file all fail at once instead of blocking or filling memory.
    for (const std::filesystem::path& path :
         {fifo, dir_, std::filesystem::path("/dev/zero"), dir_ / "missing.json"}) {
        SCOPED_TRACE(path);
        // Each failure names the path exactly as given.
        EXPECT_EQ(loadError([&] { ConfigLoader::load(path); }), "Cannot read file: " + path.string());
    }
}

TEST_F(ConfigLoaderFiles, a_file_over_64_MiB_is_refused_unread_naming_the_limit) {
    // Sparse: the size is what counts.
    std::filesystem::path over = write("over.json", "");
    // One byte past maxFileBytes; the size is checked before any reading, so the sparse file's
    // contents are never read.
    std::filesystem::resize_file(over, ConfigLoader::maxFileBytes + 1);
    // The limit appears in the text as 64 MiB.
    EXPECT_EQ(loadError([&] { ConfigLoader::load(over); }),
              "Cannot read file: " + over.string() + " (larger than the 64 MiB limit)");
}

} // namespace
} // namespace tallowick
