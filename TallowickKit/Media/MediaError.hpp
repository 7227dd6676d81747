#pragma once

// The failures of the media cache. Each carries one text (usually the URL's
// absolute text); what() is a fixed prefix followed by that text:
//
//   MediaError::hashMismatch(url).what() == "SHA256 mismatch: https://…"
//
// Two errors are equal when they are of the same kind and carry equal texts.

#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/Model/URL.hpp"
#include "TallowickKit/System/TransportError.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

class MediaError : public Error {
public:
    enum class Kind { hostNotAllowed, insecureScheme, hashMismatch, tooLarge, missing, download, userLimit };

    static MediaError hostNotAllowed(const URL& url);
    static MediaError insecureScheme(const URL& url);
    static MediaError hashMismatch(const URL& url);
    static MediaError tooLarge(const URL& url);
    // `path` exactly as the media reference wrote it.
    static MediaError missing(std::string path);
    // `detail` is the whole carried text; `url` is the address it names, so
    // that log lines can mask a password in it.
    static MediaError download(std::string detail, std::optional<URL> url = std::nullopt);
    // What an unprivileged user's dialogs would keep in the cache passes
    // what one user may keep: `detail` names the amount and the bound
    // ("uid 1000's dialogs would keep 65 files in the media cache, more than
    // the 64 one user may keep"); `url` is the download it is about, if any.
    static MediaError userLimit(std::string detail, std::optional<URL> url = std::nullopt);

    static std::string_view prefix(Kind kind);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The text form: prefix and text, the same as what().
    std::string description() const { return what(); }
    // The text form for log lines: a password in the named URL shows as "***".
    std::string logDescription() const;

    bool operator==(const MediaError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

private:
    MediaError(Kind kind, std::string text, std::optional<URL> url);

    Kind kind_;
    std::string text_;
    std::optional<URL> url_;
};

// The URL's text with the password of its user information replaced by
// "***" ("https://ann:***@media.example/a.png"); unchanged without one. Only
// for what people read: cache names and digests use the full text.
std::string redactedForLog(const URL& url);

// `text` with every occurrence of the URL's text replaced by its redacted form.
std::string redactedForLog(std::string text, const URL& url);

}  // namespace tallowick
