/*
 * Tests Branding's media host allow-list and how Branding is read and written. allowsHost compares
 * hosts with full Unicode lower-casing. An entry starting with "*." admits its domain and every
 * name below it; any other entry admits exactly one host. Decoding goes through the
 * ModelTestSupport helpers: readJSON decodes text with readBranding, throughJSON and throughPlist
 * round-trip a value, and the expectDecoding helpers check the error kind and message.
 */
#include "TallowickKit/Model/Branding.hpp"

#include "ModelTestSupport.hpp"

namespace tallowick {
namespace {

using testing::expectDecodingError;
using testing::readJSON;

// Builds a Branding whose host list is the only field set, with every other field at its default.
// Decoded results are compared against it.
Branding hosts(std::vector<std::string> entries)
{
    Branding branding;
    branding.allowedMediaHosts = std::move(entries);
    return branding;
}

// "*.Example.org" admits "example.org" itself and any name ending in ".example.org", in any case.
// "badexample.org" is refused, which shows the match needs a dot in front of the domain. The
// domain appearing in the middle of a name, or an empty host, never matches.
TEST(Branding, wildcard_entry_admits_the_domain_and_every_name_below)
{
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case wildcard[] = {
        {"a.example.org", true},      {"A.B.EXAMPLE.ORG", true},       {"example.org", true},
        {"badexample.org", false},    {"example.org.other.net", false}, {"", false},
    };
    Branding branding = hosts({"*.Example.org"});
    for (const Case& c : wildcard) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(branding.allowsHost(std::string_view(c.host)), c.allowed);
    }
}

// A plain entry differs from the host only in case. A nullopt host and an empty allow-list both
// refuse every host.
TEST(Branding, plain_entry_admits_only_itself)
{
    Branding branding = hosts({"example.org"});
    EXPECT_TRUE(branding.allowsHost(std::string_view("Example.ORG")));
    EXPECT_FALSE(branding.allowsHost(std::string_view("media.example.org")));
    // Nothing is normalised: no trailing dot removal, no trimming.
    EXPECT_FALSE(branding.allowsHost(std::string_view("example.org.")));
    EXPECT_FALSE(branding.allowsHost(std::string_view(" example.org")));
    EXPECT_FALSE(branding.allowsHost(std::nullopt));
    EXPECT_FALSE(hosts({}).allowsHost(std::string_view("example.org")));
    // Full Unicode lower-casing on both sides.
    EXPECT_TRUE(hosts({"\u212Aiosk.example"}).allowsHost(std::string_view("kiosk.example")));
}

// AllowedMediaHosts may be a single string or an array, and the array keeps its input order. The
// writer always emits an array, an empty one for a default Branding. A wrong type is reported as
// "expected String", the single-value form.
TEST(Branding, one_host_text_is_a_list_of_one)
{
    Branding branding = readJSON(R"({"AllowedMediaHosts":"media.example.org"})", readBranding);
    EXPECT_EQ(branding, hosts({"media.example.org"}));
    EXPECT_EQ(toJSON(writeBranding(branding)), R"({"AllowedMediaHosts":["media.example.org"]})");
    EXPECT_EQ(readJSON(R"({"AllowedMediaHosts":["b","a"]})", readBranding).allowedMediaHosts,
              (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(toJSON(writeBranding(Branding{})), R"({"AllowedMediaHosts":[]})");
    expectDecodingError([] { readJSON(R"({"AllowedMediaHosts":42})", readBranding); },
                        DecodingErrorKind::typeMismatch, "AllowedMediaHosts: expected String");
}

// The ASSERT checks that every optional member was actually read. The comparisons after it then
// cover every field through the JSON and plist round trips.
TEST(Branding, every_field_round_trips)
{
    Branding branding = readJSON(R"({
        "OrganizationName": "Example IT",
        "Logo": "/usr/share/example/logo.png",
        "DefaultIcon": {"SFSymbol": "gear", "Color": {"Light": "#000000", "Dark": "#FFFFFF"}},
        "AccentColor": "#0A84FF",
        "AllowedMediaHosts": ["*.example.org", "cdn.example.net"],
        "SupportText": {"en": "Call us", "default": "en"},
        "SupportURL": "https://help.example.org"})", readBranding);
    ASSERT_TRUE(branding.logo && branding.defaultIcon && branding.accentColor && branding.supportText);
    EXPECT_EQ(testing::throughJSON(branding, writeBranding, readBranding), branding);
    EXPECT_EQ(testing::throughPlist(branding, writeBranding, readBranding), branding);
}

// The support URL is read right after the name, so a document with several
// bad keys reports the URL's fault before those of the media, colour and text.
TEST(Branding, keys_are_read_name_and_support_url_first)
{
    using testing::expectDecodingFailures;
    // Each case pairs some other bad key with a bad SupportURL, and the reported error is always
    // SupportURL's. The last case shows the organisation name is read before the URL.
    expectDecodingFailures(
        {
            {"bad logo", R"({"Logo":42,"SupportURL":7})", DecodingErrorKind::typeMismatch,
             "SupportURL: expected String"},
            {"bad icon", R"({"DefaultIcon":42,"SupportURL":7})", DecodingErrorKind::typeMismatch,
             "SupportURL: expected String"},
            {"bad colour", R"({"AccentColor":42,"SupportURL":7})", DecodingErrorKind::typeMismatch,
             "SupportURL: expected String"},
            {"bad hosts", R"({"AllowedMediaHosts":42,"SupportURL":7})", DecodingErrorKind::typeMismatch,
             "SupportURL: expected String"},
            {"bad support text", R"({"SupportText":42,"SupportURL":7})", DecodingErrorKind::typeMismatch,
             "SupportURL: expected String"},
            {"bad name", R"({"SupportURL":7,"OrganizationName":7})", DecodingErrorKind::typeMismatch,
             "OrganizationName: expected String"},
        },
        [](const std::string& json) { readJSON(json, readBranding); });
}

}  // namespace
}  // namespace tallowick
