#pragma once

// A URL as the model holds it: the text exactly as written, checked against
// the generic syntax of RFC 3986, with its parts found by position. Nothing
// is normalised or re-encoded, so digests and cache names made from the text
// stay stable, and opaque forms ("mailto:a@b.c",
// "x-apple.systempreferences:com.apple.preference.security") are accepted.
//
// Beyond RFC 3986, characters outside ASCII (UTF-8) are accepted wherever a
// text character may stand, as in internationalized resource identifiers.
// Spaces, control characters and ASCII characters the syntax does not allow
// (such as '"', '<', '>', '\', '^', '`', '{', '|', '}') make the text invalid;
// a "%" must start a two-digit hexadecimal escape.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

class URL {
public:
    // A URI or a relative reference; nothing when the text is neither.
    static std::optional<URL> parse(std::string_view text);

    // The text as written.
    const std::string& absoluteString() const { return text_; }

    // As written; nothing for a relative reference.
    std::optional<std::string> scheme() const;
    // As written (still percent-encoded), without IPv6 brackets; nothing
    // when there is no authority or its host is empty.
    std::optional<std::string> host() const;
    std::optional<int> port() const;
    // The user-info part before "@" (user and password), as written.
    std::optional<std::string> userInfo() const;
    // The path as written (percent-encoded).
    std::string path() const;
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;

    // The last path segment, percent-decoded, ignoring trailing "/".
    std::string lastPathComponent() const;
    // What follows the last "." of lastPathComponent(), or "" when there is
    // none or the name starts with its only dot (".profile").
    std::string pathExtension() const;

    bool operator==(const URL& other) const { return text_ == other.text_; }

private:
    struct Span {
        std::size_t start = 0;
        std::size_t length = 0;
        bool present = false;
    };
    std::optional<std::string> part(const Span& span) const;

    std::string text_;
    Span scheme_, userInfo_, host_, port_, path_, query_, fragment_;
};

// Decodes %XX escapes; bytes of an invalid escape stay as they are.
std::string percentDecoded(std::string_view text);

}  // namespace tallowick

template <>
struct std::hash<tallowick::URL> {
    std::size_t operator()(const tallowick::URL& url) const noexcept
    {
        return std::hash<std::string>()(url.absoluteString());
    }
};
