/*
 * Checks a URL text against the generic syntax and records where each part lies as a Span of
 * offset, length and presence into the stored copy; the accessors only cut those spans out of
 * text_. parse cuts the fragment and then the query from the end, then reads scheme, authority and
 * path from the front. Any broken rule makes it return none.
 */
#include "TallowickKit/Model/URL.hpp"

#include <charconv>

namespace tallowick {

namespace {

bool isAlpha(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

bool isHex(unsigned char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreserved(unsigned char c)
{
    // Every byte of 0x80 or above passes on its own, so UTF-8 sequences are accepted byte by byte
    // without being decoded.
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80;
}

bool isSubDelim(unsigned char c)
{
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// Every character of s is allowed by `allowed` or starts a %XX escape.
template <class Allowed>
bool validRun(std::string_view s, Allowed allowed)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // Two hex digits must follow: "%41" passes, "%4" at the end and "%G1" fail; what the
            // escape decodes to is not checked.
            if (i + 2 >= s.size())
                return false;
            if (!isHex(static_cast<unsigned char>(s[i + 1])) || !isHex(static_cast<unsigned char>(s[i + 2])))
                return false;
            i += 2;
            continue;
        }
        if (!allowed(c))
            return false;
    }
    return true;
}

bool isPathChar(unsigned char c)
{
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/';
}

bool isQueryChar(unsigned char c)
{
    // The query and fragment also allow '?'. '#' is never allowed, so a second '#' makes the text
    // invalid.
    return isPathChar(c) || c == '?';
}

bool validIPLiteral(std::string_view s)
{
    if (s.empty())
        return false;
    // IPvFuture form: "v", at least one hex digit, ".", then at least one ASCII character; the >=
    // 0x80 test refuses the bytes isUnreserved would let through.
    if (s.front() == 'v' || s.front() == 'V') {
        std::size_t dot = s.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size())
            return false;
        for (char c : s.substr(1, dot - 1)) {
            if (!isHex(static_cast<unsigned char>(c)))
                return false;
        }
        for (char c : s.substr(dot + 1)) {
            auto u = static_cast<unsigned char>(c);
            if (!(isUnreserved(u) || isSubDelim(u) || u == ':') || u >= 0x80)
                return false;
        }
        return true;
    }
    for (char c : s) {
        if (!(isHex(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
            return false;
    }
    return s.find(':') != std::string_view::npos;
}

}  // namespace

std::string percentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after '%': "%41" gives "A", while "%4" and "%zz" are
        // copied unchanged. Decoded bytes are not checked as UTF-8.
        bool escape = text[i] == '%' && i + 2 < text.size() && isHex(static_cast<unsigned char>(text[i + 1])) &&
                      isHex(static_cast<unsigned char>(text[i + 2]));
        if (escape) {
            unsigned value = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            out += static_cast<char>(value);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<URL> URL::parse(std::string_view text)
{
    URL url;
    url.text_ = std::string(text);
    std::string_view rest = text;
    std::size_t offset = 0;
    auto take = [&](std::size_t n) {
        Span span{offset, n, true};
        offset += n;
        rest.remove_prefix(n);
        return span;
    };

    // Fragment and query are cut off from the end first.
    std::size_t hash = rest.find('#');
    // Both beforeFragment and the text before '?' start at offset 0, so hash and question are
    // already positions in the full text, as take's offsets are.
    std::string_view beforeFragment = rest.substr(0, hash);
    if (hash != std::string_view::npos) {
        url.fragment_ = Span{hash + 1, rest.size() - hash - 1, true};
        if (!validRun(rest.substr(hash + 1), isQueryChar))
            return std::nullopt;
    }
    std::size_t question = beforeFragment.find('?');
    if (question != std::string_view::npos) {
        url.query_ = Span{question + 1, beforeFragment.size() - question - 1, true};
        if (!validRun(beforeFragment.substr(question + 1), isQueryChar))
            return std::nullopt;
    }
    rest = beforeFragment.substr(0, question);

    // A scheme is letters, digits, "+", "-", "." up to the first ":" before
    // any "/"; without it the text is a relative reference.
    std::size_t colon = rest.find(':');
    std::size_t slash = rest.find('/');
    // A ':' after the first '/' belongs to the path, so "a/b:c" is a relative path;
    // "localhost:8080", however, parses as scheme "localhost" with path "8080".
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        std::string_view scheme = rest.substr(0, colon);
        // A piece before ':' that is not a valid scheme makes the whole text invalid rather than
        // relative: "1x:y" and ":y" give none.
        if (scheme.empty() || !isAlpha(static_cast<unsigned char>(scheme.front())))
            return std::nullopt;
        for (char c : scheme) {
            auto u = static_cast<unsigned char>(c);
            if (!(isAlpha(u) || isDigit(u) || u == '+' || u == '-' || u == '.'))
                return std::nullopt;
        }
        url.scheme_ = take(colon);
        take(1);
    }

    if (rest.starts_with("//")) {
        take(2);
        std::size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        std::size_t authorityStart = offset;
        // The last '@' ends the user-info, so an earlier unescaped '@' fails the user-info check,
        // as in "//a@b@h".
        std::size_t at = authority.rfind('@');
        std::string_view hostPort = authority;
        std::size_t hostStart = authorityStart;
        if (at != std::string_view::npos) {
            std::string_view user = authority.substr(0, at);
            if (!validRun(user, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }))
                return std::nullopt;
            url.userInfo_ = Span{authorityStart, at, true};
            hostPort = authority.substr(at + 1);
            hostStart = authorityStart + at + 1;
        }
        std::string_view host = hostPort;
        std::size_t portColon = std::string_view::npos;
        if (hostPort.starts_with("[")) {
            // For a bracketed host the span leaves out both brackets, and after ']' only ':' and a
            // port may follow: "[::1]:8080" gives host "::1" and port "8080", while "[::1]x"
            // fails.
            std::size_t close = hostPort.find(']');
            if (close == std::string_view::npos || !validIPLiteral(hostPort.substr(1, close - 1)))
                return std::nullopt;
            url.host_ = Span{hostStart + 1, close - 1, true};
            if (close + 1 < hostPort.size()) {
                if (hostPort[close + 1] != ':')
                    return std::nullopt;
                portColon = close + 1;
            }
        } else {
            portColon = hostPort.rfind(':');
            host = hostPort.substr(0, portColon);
            if (!validRun(host, [](unsigned char c) { return isUnreserved(c) || isSubDelim(c); }))
                return std::nullopt;
            url.host_ = Span{hostStart, host.size(), true};
        }
        if (portColon != std::string_view::npos) {
            std::string_view port = hostPort.substr(portColon + 1);
            for (char c : port) {
                if (!isDigit(static_cast<unsigned char>(c)))
                    return std::nullopt;
            }
            if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535))
                return std::nullopt;
            url.port_ = Span{hostStart + portColon + 1, port.size(), true};
        }
        take(authority.size());
    }

    // The path: anything left before the query.
    if (!validRun(rest, isPathChar))
        return std::nullopt;
    url.path_ = take(rest.size());
    return url;
}

std::optional<std::string> URL::part(const Span& span) const
{
    if (!span.present)
        return std::nullopt;
    return text_.substr(span.start, span.length);
}

std::optional<std::string> URL::scheme() const
{
    return part(scheme_);
}

std::optional<std::string> URL::host() const
{
    std::optional<std::string> host = part(host_);
    if (host && host->empty())
        return std::nullopt;
    return host;
}

std::optional<int> URL::port() const
{
    std::optional<std::string> port = part(port_);
    if (!port || port->empty())
        return std::nullopt;
    return std::stoi(*port);
}

std::optional<std::string> URL::userInfo() const
{
    return part(userInfo_);
}

std::string URL::path() const
{
    return part(path_).value_or("");
}

std::optional<std::string> URL::query() const
{
    return part(query_);
}

std::optional<std::string> URL::fragment() const
{
    return part(fragment_);
}

std::string URL::lastPathComponent() const
{
    std::string_view p = text_;
    p = p.substr(path_.start, path_.length);
    // Trailing slashes are dropped, but one character is always kept: "/a/b/" gives "b", a path
    // "//" gives "/", and an empty path gives "".
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    if (p == "/")
        return "/";
    std::size_t slash = p.rfind('/');
    // Decoding comes after the split, so an escaped "%2F" stays inside the name as a '/'.
    return percentDecoded(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string URL::pathExtension() const
{
    std::string name = lastPathComponent();
    std::size_t dot = name.rfind('.');
    // "archive.tar.gz" gives "gz", ".profile" gives "" because dot is 0, and "name." gives "" from
    // the empty tail.
    if (dot == std::string::npos || dot == 0 || name == "/")
        return {};
    return name.substr(dot + 1);
}

}  // namespace tallowick
