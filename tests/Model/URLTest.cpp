/*
 * Tests for URL parsing: which texts are accepted, what each part accessor returns, and how URLs
 * compare and hash. The accepted cases check that the original text is kept unchanged and that
 * each part is split out without changing case. The rejected cases cover blanks, broken escapes,
 * bad ports, bad brackets, bad schemes and characters the generic syntax does not allow.
 */
#include "TallowickKit/Model/URL.hpp"

#include <gtest/gtest.h>

using namespace tallowick;

TEST(URL, keeps_the_text_and_finds_its_parts)
{
    // Expected parts for one text. A nullopt means the part is absent, while the path and
    // extension are always strings, possibly empty.
    struct Case {
        const char* text;
        std::optional<std::string> scheme, host;
        std::optional<int> port;
        const char* path;
        const char* extension;
    };
    // The rows expect the following. Scheme and host keep their letter case, and a host keeps its
    // percent escapes undecoded. A bracketed address loses its brackets. An empty authority gives
    // no host. A text with no scheme is all path. The extension is taken after the last dot of the
    // last component: it is empty for a trailing slash or a leading-dot name, and it is
    // percent-decoded, so "jpe%67" gives "jpeg". An empty text parses, with every part absent or
    // empty.
    const Case cases[] = {
        {"https://example.org/img/logo.png", "https", "example.org", std::nullopt, "/img/logo.png", "png"},
        {"HTTPS://Example.org/x.PNG", "HTTPS", "Example.org", std::nullopt, "/x.PNG", "PNG"},
        {"https://user:pw@h%41st:8443/a.tar.gz?x=1#top", "https", "h%41st", 8443, "/a.tar.gz", "gz"},
        {"https://[::1]:80/", "https", "::1", 80, "/", ""},
        {"https:///nohost", "https", std::nullopt, std::nullopt, "/nohost", ""},
        {"mailto:a@b.c", "mailto", std::nullopt, std::nullopt, "a@b.c", "c"},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy", "x-apple.systempreferences", std::nullopt,
         std::nullopt, "com.apple.preference.security", "security"},
        {"file:///Library/Logo.png", "file", std::nullopt, std::nullopt, "/Library/Logo.png", "png"},
        {"logo.png", std::nullopt, std::nullopt, std::nullopt, "logo.png", "png"},
        {"https://example.org/dir/", "https", "example.org", std::nullopt, "/dir/", ""},
        {"https://example.org/.profile", "https", "example.org", std::nullopt, "/.profile", ""},
        {"https://example.org/caf%C3%A9.jpe%67", "https", "example.org", std::nullopt, "/caf%C3%A9.jpe%67", "jpeg"},
        {"https://bücher.example/ü.png", "https", "bücher.example", std::nullopt, "/ü.png", "png"},
        {"", std::nullopt, std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<URL> url = URL::parse(c.text);
        // Every row must parse; ASSERT stops the row before the accessors dereference an empty
        // optional.
        ASSERT_TRUE(url.has_value());
        // absoluteString returns the input byte for byte, whatever the case or escapes.
        EXPECT_EQ(url->absoluteString(), c.text);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->pathExtension(), c.extension);
    }
    std::optional<URL> full = URL::parse("https://user:pw@host/a?q=1#f");
    EXPECT_EQ(full->userInfo(), "user:pw");
    EXPECT_EQ(full->query(), "q=1");
    EXPECT_EQ(full->fragment(), "f");
    // Unlike path and pathExtension's input, lastPathComponent decodes its escapes: "%20" becomes
    // a blank.
    EXPECT_EQ(URL::parse("https://h/a%20b.png")->lastPathComponent(), "a b.png");
}

TEST(URL, rejects_texts_outside_the_generic_syntax)
{
    // Each text breaks the syntax in one place, so a parser that accepts it has missed that rule.
    // For example, the port 99999 is over the 16-bit range, and the text with two "@" signs has
    // two user-info separators.
    const char* cases[] = {
        "https://exa mple.org/",   // blank
        "https://example.org/a b",
        "https://example.org/%zz", // broken escape
        "https://example.org/%4",
        "https://example.org:80a/",
        "https://example.org:99999/",
        "https://[zz]/",
        "https://[::1/",
        "1http://x",               // a scheme starts with a letter
        "ht tp://x",
        "https://example.org/\"quoted\"",
        "https://example.org/{x}",
        "https://a@b@c/",
        "https://example.org/\x01",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(URL::parse(text).has_value());
    }
}

TEST(URL, compares_and_hashes_by_text)
{
    EXPECT_EQ(*URL::parse("https://a/x"), *URL::parse("https://a/x"));
    // Equality is by exact text, so a difference only in the scheme's case makes two URLs unequal.
    EXPECT_NE(*URL::parse("https://a/x"), *URL::parse("HTTPS://a/x"));
    // The hash of a URL must equal the string hash of its text, which keeps hashing consistent
    // with text equality.
    EXPECT_EQ(std::hash<URL>()(*URL::parse("https://a/x")), std::hash<std::string>()("https://a/x"));
    // Well-formed escapes are decoded, while the broken "%zz" and the lone "%" at the end are kept
    // as they are.
    EXPECT_EQ(percentDecoded("a%2Fb%zz%"), "a/b%zz%");
}
