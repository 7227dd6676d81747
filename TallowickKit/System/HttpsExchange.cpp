/*
 * Turns HTTPS requests and answers into "key value" line texts and back. The writers go through
 * LineWriter, which refuses values that would break a line and ends the text with "end". The
 * readers split the text with readLines into a key map, then take each known key through a
 * LineReader, which records malformed values and leftover keys. A reader gives none unless the
 * text is complete, every key is known and well formed, and (for answers) exactly one outcome is
 * set.
 */
#include "TallowickKit/System/HttpsExchange.hpp"

#include <charconv>
#include <map>
#include <stdexcept>

namespace tallowick {
namespace {

constexpr std::string_view endLine = "end";

// Writes "key value" lines; refuses a value that would break the framing.
class LineWriter {
public:
    void text(std::string_view key, std::string_view value)
    {
        // The explicit length of 3 keeps the NUL in the set; the plain literal would end before
        // it.
        if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
            throw std::invalid_argument(std::string(key) + " holds a line break or NUL");
        out_.append(key).append(" ").append(value).append("\n");
    }
    void number(std::string_view key, std::int64_t value) { text(key, std::to_string(value)); }
    void flag(std::string_view key) { out_.append(key).append("\n"); }
    // out_ is moved from here, so finish is meant to be called once per writer.
    std::string finish() { return std::move(out_.append(endLine).append("\n")); }

private:
    std::string out_;
};

// A line break (or NUL) in a text the helper reports becomes a blank.
std::string oneLine(std::string text)
{
    // Unlike request values, which are refused, answer texts are mended: "a\r\nb" becomes "a  b".
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\0')
            c = ' ';
    return text;
}

// The lines of a text as key and optional value, each key once, complete
// only with the closing "end" line; none otherwise.
using Lines = std::map<std::string, std::optional<std::string>, std::less<>>;

std::optional<Lines> readLines(std::string_view text)
{
    Lines lines;
    while (!text.empty()) {
        // A last line without "\n" makes the text incomplete, as does text that runs out before
        // "end".
        const std::size_t stop = text.find('\n');
        if (stop == std::string_view::npos)
            return std::nullopt;
        const std::string_view line = text.substr(0, stop);
        text.remove_prefix(stop + 1);
        // Anything after "end" makes the text unreadable, so "end\nx\n" gives none.
        if (line == endLine)
            return text.empty() ? std::optional<Lines>(std::move(lines)) : std::nullopt;
        // The key runs up to the first blank, and the value is everything after it, blanks
        // included. A line without a blank gives a key with no value, while "key " gives an empty
        // value.
        const std::size_t blank = line.find(' ');
        std::string key(line.substr(0, blank));
        std::optional<std::string> value;
        if (blank != std::string_view::npos)
            value = std::string(line.substr(blank + 1));
        // An empty line, a line starting with a blank, or a repeated key fails the whole text.
        if (key.empty() || !lines.emplace(std::move(key), std::move(value)).second)
            return std::nullopt;
    }
    return std::nullopt;
}

// Takes the lines a record knows out of `lines`; anything left over, or a
// value of the wrong form, makes the text unreadable.
class LineReader {
public:
    explicit LineReader(Lines lines) : lines_(std::move(lines)) {}

    std::optional<std::string> text(std::string_view key)
    {
        // take gives an outer none for a missing key and an inner none for a bare key. A bare key
        // where text is expected marks the reader as not complete.
        std::optional<std::optional<std::string>> found = take(key);
        if (found && !*found)
            ok_ = false;
        return found ? *found : std::nullopt;
    }
    std::optional<std::int64_t> number(std::string_view key)
    {
        std::optional<std::string> value = text(key);
        if (!value)
            return std::nullopt;
        std::int64_t number = 0;
        const char* end = value->data() + value->size();
        // The whole value must be digits with an optional '-'. "12x", " 12" and "+12" fail, and so
        // does a value beyond int64; each marks the reader as not complete.
        auto [stop, error] = std::from_chars(value->data(), end, number);
        if (error != std::errc() || stop != end) {
            ok_ = false;
            return std::nullopt;
        }
        return number;
    }
    bool flag(std::string_view key)
    {
        // A flag that carries a value, such as "too-large yes", marks the reader as not complete.
        std::optional<std::optional<std::string>> found = take(key);
        if (found && *found)
            ok_ = false;
        return found.has_value();
    }
    // Everything was read and well formed.
    bool complete() const { return ok_ && lines_.empty(); }

private:
    std::optional<std::optional<std::string>> take(std::string_view key)
    {
        auto it = lines_.find(key);
        if (it == lines_.end())
            return std::nullopt;
        // Each key is erased once taken, so whatever remains in lines_ is a key no reader asked
        // for.
        std::optional<std::string> value = std::move(it->second);
        lines_.erase(it);
        return value;
    }

    Lines lines_;
    bool ok_ = true;
};

}  // namespace

std::string writeHttpsRequest(const HttpsRequest& request)
{
    LineWriter out;
    out.text("kind", request.kind == HttpsRequest::Kind::download ? "download" : "head");
    out.text("url", request.url);
    if (request.caFile)
        out.text("ca-file", *request.caFile);
    // timeout-ms is written for both kinds, the three limits only for a download. A HEAD text that
    // carries them fails readHttpsRequest as leftover keys.
    out.number("timeout-ms", request.timeoutMilliseconds);
    if (request.kind == HttpsRequest::Kind::download) {
        out.number("connect-timeout", request.connectTimeoutSeconds);
        out.number("idle-timeout", request.idleTimeoutSeconds);
        out.number("max-bytes", request.maxBytes);
    }
    return out.finish();
}

std::optional<HttpsRequest> readHttpsRequest(std::string_view text)
{
    std::optional<Lines> lines = readLines(text);
    if (!lines)
        return std::nullopt;
    LineReader in(std::move(*lines));
    HttpsRequest request;
    // A missing or unknown kind gives none at once, before any other key is read.
    const std::optional<std::string> kind = in.text("kind");
    if (kind == "download")
        request.kind = HttpsRequest::Kind::download;
    else if (kind == "head")
        request.kind = HttpsRequest::Kind::head;
    else
        return std::nullopt;
    std::optional<std::string> url = in.text("url");
    std::optional<std::int64_t> timeout = in.number("timeout-ms");
    if (!url || !timeout)
        return std::nullopt;
    request.url = std::move(*url);
    request.timeoutMilliseconds = *timeout;
    // ca-file may be absent; a bare "ca-file" key makes complete fail.
    request.caFile = in.text("ca-file");
    if (request.kind == HttpsRequest::Kind::download) {
        std::optional<std::int64_t> connect = in.number("connect-timeout");
        std::optional<std::int64_t> idle = in.number("idle-timeout");
        std::optional<std::int64_t> maxBytes = in.number("max-bytes");
        if (!connect || !idle || !maxBytes)
            return std::nullopt;
        request.connectTimeoutSeconds = *connect;
        request.idleTimeoutSeconds = *idle;
        request.maxBytes = *maxBytes;
    }
    // Catches keys this kind does not use and any value the reader flagged as malformed.
    if (!in.complete())
        return std::nullopt;
    return request;
}

std::string writeHttpsAnswer(const HttpsAnswer& answer)
{
    LineWriter out;
    // The writer keeps the outcomes apart: failure comes before writeError, which comes before the
    // status fields.
    if (answer.failure) {
        out.text("failure", oneLine(*answer.failure));
        return out.finish();
    }
    if (answer.writeError != 0) {
        out.number("write-error", answer.writeError);
        return out.finish();
    }
    out.number("status", answer.status);
    if (answer.tooLarge)
        out.flag("too-large");
    if (answer.location)
        out.text("location", oneLine(*answer.location));
    if (answer.redirect)
        out.text("redirect", oneLine(*answer.redirect));
    return out.finish();
}

std::optional<HttpsAnswer> readHttpsAnswer(std::string_view text)
{
    std::optional<Lines> lines = readLines(text);
    if (!lines)
        return std::nullopt;
    LineReader in(std::move(*lines));
    HttpsAnswer answer;
    // Every key is taken before the outcome is judged, so complete also rejects an unknown key.
    answer.failure = in.text("failure");
    const std::optional<std::int64_t> writeError = in.number("write-error");
    const std::optional<std::int64_t> status = in.number("status");
    answer.tooLarge = in.flag("too-large");
    answer.location = in.text("location");
    answer.redirect = in.text("redirect");
    if (!in.complete())
        return std::nullopt;
    // Exactly one of the three outcomes, each with only its own fields.
    const bool answered = status.has_value();
    const bool others = answer.tooLarge || answer.location || answer.redirect;
    if (answer.failure) {
        if (writeError || answered || others)
            return std::nullopt;
        return answer;
    }
    if (writeError) {
        // A write error must lie in 1..4095 and come alone; "write-error 0" gives none.
        if (*writeError <= 0 || *writeError > 4095 || answered || others)
            return std::nullopt;
        answer.writeError = static_cast<int>(*writeError);
        return answer;
    }
    // A status must lie in 0..999; tooLarge, location and redirect are kept only on this path.
    if (!answered || *status < 0 || *status > 999)
        return std::nullopt;
    answer.status = *status;
    return answer;
}

}  // namespace tallowick
