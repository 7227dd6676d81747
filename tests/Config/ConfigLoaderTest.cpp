// The configuration loader: pruning of empty values, the product-domain test,
// the error texts and the in-process unwrapping of signed profiles.

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace tallowick {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TALLOWICK_FIXTURES) + "/config/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ConfigLoader, pruning_removes_empty_values_bottom_up) {
    struct Case {
        const char* what;
        const char* json;
        const char* pruned;  // compact JSON of the result
    };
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
    EXPECT_FALSE(ConfigLoader::pruneEmpty(parseJSON(R"({"a":{"b":[{}]}})")));
    EXPECT_EQ(*ConfigLoader::pruneEmpty(Value(3)), Value(3));
}

TEST(ConfigLoader, pruned_json_of_text_that_is_not_json_fails_as_invalid_json) {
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
    EXPECT_EQ(ConfigLoader::describe(DecodingError::keyNotFound(path, "DialogID")),
              "Workflows[0].Stages[1].DialogID: required key missing");
    EXPECT_EQ(ConfigLoader::describe(DecodingError::typeMismatch({}, "Dictionary")), ": expected Dictionary");
}

TEST(ConfigLoader, product_domains_are_the_base_and_its_dotted_subdomains) {
    struct Case {
        const char* domain;
        bool belongs;
    };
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

} // namespace
} // namespace tallowick
