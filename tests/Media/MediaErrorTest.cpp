#include "TallowickKit/Media/MediaError.hpp"

#include "MediaTestSupport.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using testing::url;

TEST(MediaError, text_forms_are_the_prefix_followed_by_the_carried_text)
{
    const URL u = url("https://media.example/a.png");
    struct Case {
        const char* what;
        MediaError error;
        const char* text;
    };
    const Case cases[] = {
        {"host", MediaError::hostNotAllowed(u), "Host not in AllowedMediaHosts: https://media.example/a.png"},
        {"scheme", MediaError::insecureScheme(u), "Only https media URLs are allowed: https://media.example/a.png"},
        {"digest", MediaError::hashMismatch(u), "SHA256 mismatch: https://media.example/a.png"},
        {"size", MediaError::tooLarge(u), "Media exceeds size limit: https://media.example/a.png"},
        {"missing", MediaError::missing("~/Logo.png"), "Media not available: ~/Logo.png"},
        {"download", MediaError::download("HTTP 404 for https://media.example/a.png", u),
         "Download failed: HTTP 404 for https://media.example/a.png"},
        {"a user's limit", MediaError::userLimit("uid 1000's dialogs would keep 65 files in the media cache, more than the 64 one user may keep"),
         "Media over a user's limit: uid 1000's dialogs would keep 65 files in the media cache, more than the 64 one user may keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

TEST(MediaError, equality_is_kind_and_text)
{
    const URL u = url("https://media.example/a.png");
    EXPECT_EQ(MediaError::tooLarge(u), MediaError::tooLarge(u));
    EXPECT_NE(MediaError::tooLarge(u), MediaError::hashMismatch(u));
    EXPECT_NE(MediaError::tooLarge(u), MediaError::tooLarge(url("https://media.example/b.png")));
    // The URL kept for log masking plays no part.
    EXPECT_EQ(MediaError::download("x"), MediaError::download("x", u));
}

TEST(MediaError, passwords_in_urls_are_masked_for_logs_only)
{
    struct Case {
        const char* url;
        const char* logged;
    };
    const Case cases[] = {
        {"https://ann:secret@media.example/a.png", "https://ann:***@media.example/a.png"},
        {"https://ann:@media.example/a.png", "https://ann:***@media.example/a.png"},
        {"https://ann@media.example/a.png", "https://ann@media.example/a.png"},
        {"https://media.example/a.png?user=ann:x@y", "https://media.example/a.png?user=ann:x@y"},
        {"HTTPS://a:b:c@media.example:8443/", "HTTPS://a:***@media.example:8443/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redactedForLog(url(c.url)), c.logged);
    }

    const URL secret = url("https://ann:secret@media.example/a.png");
    const MediaError error = MediaError::download("HTTP 500 for " + secret.absoluteString(), secret);
    EXPECT_EQ(error.description(), "Download failed: HTTP 500 for https://ann:secret@media.example/a.png");
    EXPECT_EQ(error.logDescription(), "Download failed: HTTP 500 for https://ann:***@media.example/a.png");
    EXPECT_EQ(MediaError::hashMismatch(secret).logDescription(),
              "SHA256 mismatch: https://ann:***@media.example/a.png");
}

}  // namespace
}  // namespace tallowick
