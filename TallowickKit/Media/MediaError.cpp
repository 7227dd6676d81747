#include "TallowickKit/Media/MediaError.hpp"

#include <utility>

namespace tallowick {

MediaError::MediaError(Kind kind, std::string text, std::optional<URL> url)
    : Error(prefix(kind), text), kind_(kind), text_(std::move(text)), url_(std::move(url))
{
}

std::string_view MediaError::prefix(Kind kind)
{
    switch (kind) {
    case Kind::hostNotAllowed: return "Host not in AllowedMediaHosts: ";
    case Kind::insecureScheme: return "Only https media URLs are allowed: ";
    case Kind::hashMismatch: return "SHA256 mismatch: ";
    case Kind::tooLarge: return "Media exceeds size limit: ";
    case Kind::missing: return "Media not available: ";
    case Kind::download: return "Download failed: ";
    case Kind::userLimit: return "Media over a user's limit: ";
    }
    return "Download failed: ";
}

MediaError MediaError::hostNotAllowed(const URL& url)
{
    return MediaError(Kind::hostNotAllowed, url.absoluteString(), url);
}

MediaError MediaError::insecureScheme(const URL& url)
{
    return MediaError(Kind::insecureScheme, url.absoluteString(), url);
}

MediaError MediaError::hashMismatch(const URL& url)
{
    return MediaError(Kind::hashMismatch, url.absoluteString(), url);
}

MediaError MediaError::tooLarge(const URL& url)
{
    return MediaError(Kind::tooLarge, url.absoluteString(), url);
}

MediaError MediaError::missing(std::string path)
{
    return MediaError(Kind::missing, std::move(path), std::nullopt);
}

MediaError MediaError::download(std::string detail, std::optional<URL> url)
{
    return MediaError(Kind::download, std::move(detail), std::move(url));
}

MediaError MediaError::userLimit(std::string detail, std::optional<URL> url)
{
    return MediaError(Kind::userLimit, std::move(detail), std::move(url));
}

std::string MediaError::logDescription() const
{
    std::string text(prefix(kind_));
    text += url_ ? redactedForLog(text_, *url_) : text_;
    return text;
}

std::string redactedForLog(const URL& url)
{
    const std::string& text = url.absoluteString();
    const std::optional<std::string> userInfo = url.userInfo();
    if (!userInfo)
        return text;
    const std::size_t colon = userInfo->find(':');
    if (colon == std::string::npos)
        return text;

    // The user information starts right after the "//" of the authority.
    std::size_t start = 0;
    if (const std::optional<std::string> scheme = url.scheme())
        start = scheme->size() + 1;
    if (text.compare(start, 2, "//") != 0)
        return text;
    start += 2;
    if (text.compare(start, userInfo->size(), *userInfo) != 0)
        return text;

    std::string out = text.substr(0, start);
    out.append(*userInfo, 0, colon + 1);
    out += "***";
    out.append(text, start + userInfo->size());
    return out;
}

std::string redactedForLog(std::string text, const URL& url)
{
    const std::string& plain = url.absoluteString();
    const std::string masked = redactedForLog(url);
    if (plain.empty() || masked == plain)
        return text;
    for (std::size_t at = text.find(plain); at != std::string::npos; at = text.find(plain, at + masked.size()))
        text.replace(at, plain.size(), masked);
    return text;
}

}  // namespace tallowick
