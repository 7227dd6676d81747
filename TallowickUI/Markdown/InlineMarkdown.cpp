/*
 * Reads a UTF-8 text with inline Markdown into a tree of InlineSpan values, and renders such spans
 * as plain text, link ranges or HTML-like rich text. InlineReader scans the bytes once. Literal
 * text, code spans, links and autolinks become nodes in a linked list, delimiter runs are also
 * recorded on a delimiter list, and brackets go on a stack. processEmphasis then pairs the
 * delimiter runs into emphasis, strong and strikethrough nodes, either inside a closing link or
 * over the whole text at the end. Reading fails, returning no spans, on invalid UTF-8 or when
 * nesting exceeds InlineMarkdown::maximumNesting. richTextOf then falls back to escaping the raw
 * text.
 */
#include "TallowickUI/Markdown/InlineMarkdown.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <list>
#include <map>

namespace tallowick {
namespace {

// The reader follows the CommonMark inline rules (with the strikethrough of
// GitHub's dialect) on a list of nodes and a stack of delimiter runs, then
// pairs the runs the way the reference algorithm does.

struct Node {
    // Text nodes keep delimiter and bracket characters as literal text until pairing consumes
    // them. depth is 0 for text and code, and one more than the deepest child for containers.
    InlineSpan::Kind kind = InlineSpan::Kind::text;
    std::string text;
    std::string url;
    std::string title;
    std::list<Node> children;
    int depth = 0;
};
using NodeList = std::list<Node>;
using NodeIt = NodeList::iterator;

// ids increase in reading order, so comparing an id with a stack bottom tells whether the run lies
// after a bracket, without comparing list iterators. count is what remains unpaired, and original
// is the run length as read, used by the rule of three.
struct Delimiter {
    std::uint64_t id = 0;
    char ch = 0;
    int count = 0;
    int original = 0;
    bool canOpen = false;
    bool canClose = false;
    NodeIt node;
};

// Bounds how far past '(' readInlineLink looks for the closing ')'.
constexpr std::size_t maximumLinkLength = 4096;

// delimiterBottom is the id the next delimiter will get, so runs with an id at or above it lie
// inside this bracket. active is cleared on outer link brackets once a link closes, so a link
// never contains another link.
struct Bracket {
    NodeIt node;
    bool image = false;
    bool active = true;
    std::uint64_t delimiterBottom = 0;
};

// The four ranges cover the 32 ASCII punctuation characters, from '!' to '/', ':' to '@', '[' to
// '`' and '{' to '~'.
bool isAsciiPunctuation(UChar32 c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Tab, line feed, form feed, carriage return, and every character of the space-separator category
// count as whitespace for flanking.
bool isUnicodeWhitespace(UChar32 c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || u_charType(c) == U_SPACE_SEPARATOR;
}

// ASCII characters use the ASCII set, which includes symbols such as '$' and '+'. Above ASCII only
// the punctuation categories count, not symbols.
bool isUnicodePunctuation(UChar32 c) {
    if (c < 0x80)
        return isAsciiPunctuation(c);
    switch (u_charType(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_START_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

// U8_NEXT yields a negative code point for any ill-formed sequence, which rejects the whole text.
bool isValidUtf8(std::string_view s) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(s.size());
    if (s.size() > static_cast<std::size_t>(INT32_MAX))
        return false;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s.data(), i, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

// U8_APPEND reports an error for values it cannot encode. The fixed three-byte sequence below is
// appended instead, so the output stays valid UTF-8.
void appendUtf8(std::string& out, UChar32 c) {
    char buffer[4];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, 4, c, error);
    if (error) {
        out += "\xEF\xBF\xBD";
        return;
    }
    out.append(buffer, static_cast<std::size_t>(length));
}

// Named character references that administrators actually write; others
// stay as written.
const std::map<std::string_view, std::string_view>& namedEntities() {
    // Keys are the names between '&' and ';', compared case-sensitively, so "Auml" and "auml" are
    // different entries.
    static const std::map<std::string_view, std::string_view> table = {
        {"amp", "&"},        {"lt", "<"},          {"gt", ">"},         {"quot", "\""},
        {"apos", "'"},       {"nbsp", "\u00A0"},   {"copy", "\u00A9"},  {"reg", "\u00AE"},
        {"trade", "\u2122"}, {"hellip", "\u2026"}, {"mdash", "\u2014"}, {"ndash", "\u2013"},
        {"lsquo", "\u2018"}, {"rsquo", "\u2019"},  {"ldquo", "\u201C"}, {"rdquo", "\u201D"},
        {"laquo", "\u00AB"}, {"raquo", "\u00BB"},  {"bull", "\u2022"},  {"middot", "\u00B7"},
        {"deg", "\u00B0"},   {"times", "\u00D7"},  {"divide", "\u00F7"}, {"euro", "\u20AC"},
        {"pound", "\u00A3"}, {"yen", "\u00A5"},    {"cent", "\u00A2"},  {"sect", "\u00A7"},
        {"para", "\u00B6"},  {"larr", "\u2190"},   {"rarr", "\u2192"},  {"uarr", "\u2191"},
        {"darr", "\u2193"},  {"harr", "\u2194"},   {"check", "\u2713"}, {"shy", "\u00AD"},
        {"iexcl", "\u00A1"}, {"iquest", "\u00BF"}, {"plusmn", "\u00B1"}, {"micro", "\u00B5"},
        {"frac12", "\u00BD"}, {"frac14", "\u00BC"}, {"frac34", "\u00BE"}, {"auml", "\u00E4"},
        {"ouml", "\u00F6"},  {"uuml", "\u00FC"},   {"Auml", "\u00C4"},  {"Ouml", "\u00D6"},
        {"Uuml", "\u00DC"},  {"szlig", "\u00DF"},  {"eacute", "\u00E9"}, {"egrave", "\u00E8"},
        {"agrave", "\u00E0"}, {"ccedil", "\u00E7"},
    };
    return table;
}

bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads an entity at text[pos] == '&'. On success appends its characters and
// returns the position after the ';'.
std::optional<std::size_t> readEntity(std::string_view text, std::size_t pos, std::string& out) {
    // Numeric references take up to 6 hex or 7 decimal digits followed by ';'. For "&#65;" the
    // value is 65, one character is appended, and the position after ';' (pos + 5) is returned.
    // More digits than the limit leave no ';' where it is expected, so the reference stays
    // literal.
    std::size_t p = pos + 1;
    if (p < text.size() && text[p] == '#') {
        ++p;
        bool hex = p < text.size() && (text[p] == 'x' || text[p] == 'X');
        if (hex)
            ++p;
        const std::size_t start = p;
        std::uint32_t value = 0;
        const std::size_t maxDigits = hex ? 6 : 7;
        while (p < text.size() && p - start < maxDigits) {
            const char c = text[p];
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            if (digit < 0)
                break;
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            ++p;
        }
        if (p == start || p >= text.size() || text[p] != ';')
            return std::nullopt;
        // Zero, values beyond the Unicode range and surrogates are replaced by U+FFFD instead of
        // being dropped.
        const bool valid = value != 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        appendUtf8(out, valid ? static_cast<UChar32>(value) : 0xFFFD);
        return p + 1;
    }
    const std::size_t start = p;
    // Named references are 1 to 32 ASCII letters or digits. Unknown names return none and leave
    // out untouched, so the caller keeps the '&' as text.
    while (p < text.size() && p - start < 32 && isAsciiAlnum(text[p]))
        ++p;
    if (p == start || p >= text.size() || text[p] != ';')
        return std::nullopt;
    const auto& table = namedEntities();
    const auto found = table.find(text.substr(start, p - start));
    if (found == table.end())
        return std::nullopt;
    out += found->second;
    return p + 1;
}

// Resolves backslash escapes and entities of a link destination or title.
std::string unescape(std::string_view text) {
    // Only a backslash before ASCII punctuation is an escape, so "a\b" keeps its backslash.
    // Entities resolve exactly as they do in running text.
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size() && isAsciiPunctuation(static_cast<unsigned char>(text[i + 1]))) {
            out += text[i + 1];
            i += 2;
        } else if (c == '&') {
            if (auto next = readEntity(text, i, out)) {
                i = *next;
            } else {
                out += c;
                ++i;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Each instance reads its text once, and run is meant to be called a single time. The nodes,
// delimiters and brackets all point into one shared node list, which is a std::list so that
// splicing keeps every iterator valid.
class InlineReader {
public:
    explicit InlineReader(std::string_view text) : text_(text) {}

    // Pending text is flushed so the final literal text becomes a node before pairing. Stack
    // bottom 0 pairs every remaining run, because ids start at 1.
    std::optional<std::vector<InlineSpan>> run() {
        while (pos_ < text_.size() && !failed_)
            step();
        flushText();
        if (!failed_)
            processEmphasis(0);
        if (failed_)
            return std::nullopt;
        std::vector<InlineSpan> spans;
        convert(nodes_, spans);
        return spans;
    }

private:
    // Only ASCII bytes trigger syntax. Bytes of multi-byte characters fall to the default case and
    // are copied unchanged.
    void step() {
        const char c = text_[pos_];
        switch (c) {
        case '\\':
            readBackslash();
            break;
        case '`':
            readCodeSpan();
            break;
        case '*':
        case '_':
        case '~':
            readDelimiterRun(c);
            break;
        case '!':
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '[') {
                pushBracket("![", true);
                pos_ += 2;
            } else {
                pending_ += c;
                ++pos_;
            }
            break;
        case '[':
            pushBracket("[", false);
            ++pos_;
            break;
        case ']':
            readCloseBracket();
            break;
        case '<':
            if (!readAutolink()) {
                pending_ += c;
                ++pos_;
            }
            break;
        case '&':
            if (auto next = readEntity(text_, pos_, pending_)) {
                pos_ = *next;
            } else {
                pending_ += c;
                ++pos_;
            }
            break;
        default:
            pending_ += c;
            ++pos_;
            break;
        }
    }

    // pending_ is cleared explicitly after the move, because a moved-from string is only left in a
    // valid but unspecified state.
    void flushText() {
        if (pending_.empty())
            return;
        Node node;
        node.text = std::move(pending_);
        pending_.clear();
        nodes_.push_back(std::move(node));
    }

    // Flushing first keeps the node list in source order. The returned iterator stays valid
    // through later splices and erasures of other nodes.
    NodeIt pushTextNode(std::string text) {
        flushText();
        Node node;
        node.text = std::move(text);
        nodes_.push_back(std::move(node));
        return std::prev(nodes_.end());
    }

    // An escaped punctuation character is added as plain text, so "\*" can never open emphasis. A
    // backslash before anything else, or at the very end, stays a literal backslash.
    void readBackslash() {
        if (pos_ + 1 < text_.size()) {
            const auto next = static_cast<unsigned char>(text_[pos_ + 1]);
            if (isAsciiPunctuation(next)) {
                pending_ += static_cast<char>(next);
                pos_ += 2;
                return;
            }
            if (next == '\n') {
                // A hard line break; line feeds are kept anyway.
                pending_ += '\n';
                pos_ += 2;
                return;
            }
        }
        pending_ += '\\';
        ++pos_;
    }

    static std::size_t runLength(std::string_view text, std::size_t pos, char c) {
        std::size_t n = 0;
        while (pos + n < text.size() && text[pos + n] == c)
            ++n;
        return n;
    }

    // A code span closes only at a backtick run of the same length, and shorter or longer runs are
    // skipped whole. For "``a`b``", the single backtick at index 3 is passed over and the content
    // is "a`b". Backslashes and entities inside stay raw.
    void readCodeSpan() {
        const std::size_t opening = runLength(text_, pos_, '`');
        std::size_t p = pos_ + opening;
        while (p < text_.size()) {
            const std::size_t found = text_.find('`', p);
            if (found == std::string_view::npos)
                break;
            const std::size_t closing = runLength(text_, found, '`');
            if (closing == opening) {
                std::string content(text_.substr(pos_ + opening, found - pos_ - opening));
                // Line feeds become spaces, then one space is stripped from each end when both
                // ends have one, unless the content is all spaces.
                std::replace(content.begin(), content.end(), '\n', ' ');
                const bool allSpaces = content.find_first_not_of(' ') == std::string::npos;
                if (!allSpaces && content.size() >= 2 && content.front() == ' ' && content.back() == ' ')
                    content = content.substr(1, content.size() - 2);
                flushText();
                Node node;
                node.kind = InlineSpan::Kind::code;
                node.text = std::move(content);
                nodes_.push_back(std::move(node));
                pos_ = found + closing;
                return;
            }
            p = found + closing;
        }
        // Without a matching closer, the opening run becomes literal text and scanning resumes
        // right after it, not inside it.
        pending_.append(opening, '`');
        pos_ += opening;
    }

    // The start of the text counts as a line feed, so a run at the very beginning has whitespace
    // before it.
    UChar32 codePointBefore(std::size_t pos) const {
        if (pos == 0)
            return '\n';
        int32_t i = static_cast<int32_t>(pos);
        UChar32 c;
        U8_PREV(text_.data(), 0, i, c);
        return c < 0 ? 0xFFFD : c;
    }

    // Likewise, the end of the text counts as a line feed, so a trailing run has whitespace after
    // it.
    UChar32 codePointAt(std::size_t pos) const {
        if (pos >= text_.size())
            return '\n';
        int32_t i = static_cast<int32_t>(pos);
        UChar32 c;
        U8_NEXT(text_.data(), i, static_cast<int32_t>(text_.size()), c);
        return c < 0 ? 0xFFFD : c;
    }

    void readDelimiterRun(char c) {
        const std::size_t count = runLength(text_, pos_, c);
        const UChar32 before = codePointBefore(pos_);
        const UChar32 after = codePointAt(pos_ + count);
        const bool beforeSpace = isUnicodeWhitespace(before);
        const bool afterSpace = isUnicodeWhitespace(after);
        const bool beforePunct = isUnicodePunctuation(before);
        const bool afterPunct = isUnicodePunctuation(after);
        // Flanking follows the surrounding characters. In "a*b" the run is both left- and
        // right-flanking, so '*' can open and close there. In " * " it is neither.
        const bool leftFlanking = !afterSpace && (!afterPunct || beforeSpace || beforePunct);
        const bool rightFlanking = !beforeSpace && (!beforePunct || afterSpace || afterPunct);

        bool canOpen = leftFlanking;
        bool canClose = rightFlanking;
        if (c == '_') {
            // Underscores are stricter inside words. In "a_b" the run flanks both sides with no
            // punctuation around it, so it can neither open nor close and stays literal.
            canOpen = leftFlanking && (!rightFlanking || beforePunct);
            canClose = rightFlanking && (!leftFlanking || afterPunct);
        }
        if (c == '~' && count > 2) {
            // Three or more tildes never strike through.
            canOpen = canClose = false;
        }

        // The run's characters always go into a text node. A delimiter entry is added only when
        // the run could pair, and otherwise the characters simply stay as text.
        const NodeIt node = pushTextNode(std::string(count, c));
        pos_ += count;
        if (!canOpen && !canClose)
            return;
        Delimiter d;
        d.id = nextDelimiterId_++;
        d.ch = c;
        d.count = d.original = static_cast<int>(count);
        d.canOpen = canOpen;
        d.canClose = canClose;
        d.node = node;
        delimiters_.push_back(d);
    }

    // The bracket's marker is kept as a text node, so an unused bracket reads as its literal "["
    // or "![".
    void pushBracket(const char* marker, bool image) {
        const NodeIt node = pushTextNode(marker);
        brackets_.push_back(Bracket{node, image, true, nextDelimiterId_});
    }

    // An unmatched ']', or one closing an inactive bracket or not followed by a valid inline link,
    // is literal text. The opener is popped in the last two cases, leaving its marker as text.
    void readCloseBracket() {
        if (brackets_.empty()) {
            pending_ += ']';
            ++pos_;
            return;
        }
        Bracket opener = brackets_.back();
        if (!opener.active) {
            brackets_.pop_back();
            pending_ += ']';
            ++pos_;
            return;
        }
        std::string url;
        std::string title;
        const auto end = readInlineLink(pos_ + 1, url, title);
        if (!end) {
            brackets_.pop_back();
            pending_ += ']';
            ++pos_;
            return;
        }
        flushText();
        // Runs inside the brackets are paired first, so emphasis ends up inside the link. Pairing
        // also removes every delimiter at or above the bottom, so none points into the nodes about
        // to be spliced.
        processEmphasis(opener.delimiterBottom);
        brackets_.pop_back();
        if (failed_)
            return;

        // Every node after the opener came from inside the brackets, because nodes are only ever
        // appended at the end.
        const NodeIt firstInside = std::next(opener.node);
        if (opener.image) {
            // An image is never loaded: its description stays as plain inline text.
            nodes_.erase(opener.node);
        } else {
            Node link;
            link.kind = InlineSpan::Kind::link;
            link.url = std::move(url);
            link.title = std::move(title);
            // The link's label is every node from just after the bracket to the end of the list.
            // The URL and title come already unescaped.
            link.children.splice(link.children.end(), nodes_, firstInside, nodes_.end());
            link.depth = 1 + maxDepth(link.children);
            if (link.depth > InlineMarkdown::maximumNesting) {
                failed_ = true;
                return;
            }
            nodes_.erase(opener.node);
            nodes_.push_back(std::move(link));
            // Outer link brackets are deactivated so that they can no longer form a link around
            // this one. Image brackets stay active.
            for (Bracket& earlier : brackets_) {
                if (!earlier.image)
                    earlier.active = false;
            }
        }
        pos_ = *end;
    }

    // Skips spaces and tabs and at most one line feed, so a blank line ends the link syntax.
    void skipSpacesWithOneLineEnding(std::size_t& p, std::size_t limit) const {
        bool sawLineEnd = false;
        while (p < limit) {
            const char c = text_[p];
            if (c == ' ' || c == '\t') {
                ++p;
            } else if (c == '\n' && !sawLineEnd) {
                sawLineEnd = true;
                ++p;
            } else {
                break;
            }
        }
    }

    // Reads "(destination "title")" at p; returns the position after ')'.
    std::optional<std::size_t> readInlineLink(std::size_t p, std::string& url, std::string& title) const {
        if (p >= text_.size() || text_[p] != '(')
            return std::nullopt;
        // Destinations and titles are bounded so that a text of many
        // unclosed links cannot make reading quadratic in its length.
        const std::size_t limit = std::min(text_.size(), p + maximumLinkLength);
        // "()" right after the bracket is a link with an empty URL.
        ++p;
        skipSpacesWithOneLineEnding(p, limit);
        if (p < limit && text_[p] == ')')
            return p + 1;

        std::size_t destStart = p;
        std::size_t destEnd = p;
        // A destination in angle brackets may be empty and may contain spaces, but not a line feed
        // or an unescaped '<'.
        if (p < limit && text_[p] == '<') {
            ++p;
            destStart = p;
            while (p < limit && text_[p] != '>') {
                if (text_[p] == '\n' || text_[p] == '<')
                    return std::nullopt;
                if (text_[p] == '\\' && p + 1 < limit)
                    ++p;
                ++p;
            }
            if (p >= limit)
                return std::nullopt;
            destEnd = p;
            ++p;
        } else {
            // A bare destination ends at a space or control character, or at an unmatched ')'.
            // Parentheses may nest up to 32 deep, so "[x](a(b)c)" gives the URL "a(b)c".
            int depth = 0;
            while (p < limit) {
                const auto c = static_cast<unsigned char>(text_[p]);
                if (c <= 0x20 || c == 0x7F)
                    break;
                if (c == '\\' && p + 1 < limit &&
                    isAsciiPunctuation(static_cast<unsigned char>(text_[p + 1]))) {
                    p += 2;
                    continue;
                }
                if (c == '(') {
                    if (++depth > 32)
                        return std::nullopt;
                } else if (c == ')') {
                    if (depth == 0)
                        break;
                    --depth;
                }
                ++p;
            }
            if (depth != 0 || p == destStart)
                return std::nullopt;
            destEnd = p;
        }
        url = unescape(text_.substr(destStart, destEnd - destStart));

        const std::size_t beforeSpace = p;
        skipSpacesWithOneLineEnding(p, limit);
        // A title must be separated from the destination by whitespace. It may be quoted with '"',
        // '\'' or parentheses, and a parenthesized title cannot contain an unescaped '('.
        if (p < limit && p > beforeSpace &&
            (text_[p] == '"' || text_[p] == '\'' || text_[p] == '(')) {
            const char open = text_[p];
            const char close = open == '(' ? ')' : open;
            ++p;
            const std::size_t titleStart = p;
            while (p < limit && text_[p] != close) {
                if (open == '(' && text_[p] == '(')
                    return std::nullopt;
                if (text_[p] == '\\' && p + 1 < limit)
                    ++p;
                ++p;
            }
            if (p >= limit)
                return std::nullopt;
            title = unescape(text_.substr(titleStart, p - titleStart));
            ++p;
            skipSpacesWithOneLineEnding(p, limit);
        }
        // Anything other than ')' after the optional title fails the whole link, leaving the
        // brackets as text.
        if (p >= limit || text_[p] != ')')
            return std::nullopt;
        return p + 1;
    }

    bool readAutolink() {
        // Autolinks hold no blanks, controls or '<', so the scan stops early
        // and a text full of '<' stays linear.
        std::size_t close = pos_ + 1;
        while (close < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[close]);
            if (c == '>' || c <= 0x20 || c == 0x7F || c == '<')
                break;
            ++close;
        }
        if (close >= text_.size() || text_[close] != '>')
            return false;
        // The inner text must be a URI with a scheme, or an e-mail address. Only the e-mail form
        // gets "mailto:" added, and the label is always the inner text as written.
        const std::string_view inner = text_.substr(pos_ + 1, close - pos_ - 1);
        std::string url;
        if (isUriAutolink(inner))
            url = std::string(inner);
        else if (isEmailAutolink(inner))
            url = "mailto:" + std::string(inner);
        else
            return false;
        flushText();
        Node link;
        link.kind = InlineSpan::Kind::link;
        link.url = std::move(url);
        link.depth = 1;
        Node label;
        label.text = std::string(inner);
        link.children.push_back(std::move(label));
        nodes_.push_back(std::move(link));
        pos_ = close + 1;
        return true;
    }

    static bool isUriAutolink(std::string_view s) {
        const std::size_t colon = s.find(':');
        if (colon == std::string_view::npos || colon < 2 || colon > 32 || !isAsciiAlpha(s[0]))
            return false;
        for (std::size_t i = 1; i < colon; ++i) {
            const char c = s[i];
            if (!isAsciiAlnum(c) && c != '+' && c != '.' && c != '-')
                return false;
        }
        for (std::size_t i = colon + 1; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c <= 0x20 || c == 0x7F || c == '<' || c == '>')
                return false;
        }
        return true;
    }

    // The local part takes letters, digits and the extra characters below. Each dot-separated
    // domain label is 1 to 63 letters, digits or hyphens, and cannot start or end with a hyphen,
    // so a second '@' fails.
    static bool isEmailAutolink(std::string_view s) {
        const std::size_t at = s.find('@');
        if (at == std::string_view::npos || at == 0)
            return false;
        static constexpr std::string_view localExtra = ".!#$%&'*+/=?^_`{|}~-";
        for (std::size_t i = 0; i < at; ++i) {
            if (!isAsciiAlnum(s[i]) && localExtra.find(s[i]) == std::string_view::npos)
                return false;
        }
        std::string_view domain = s.substr(at + 1);
        if (domain.empty())
            return false;
        while (true) {
            const std::size_t dot = domain.find('.');
            const std::string_view label = domain.substr(0, dot);
            if (label.empty() || label.size() > 63 || !isAsciiAlnum(label.front()) || !isAsciiAlnum(label.back()))
                return false;
            for (char c : label) {
                if (!isAsciiAlnum(c) && c != '-')
                    return false;
            }
            if (dot == std::string_view::npos)
                return true;
            domain = domain.substr(dot + 1);
        }
    }

    // An empty list has depth 0, so a container around nothing has depth 1.
    static int maxDepth(const NodeList& list) {
        int depth = 0;
        for (const Node& n : list)
            depth = std::max(depth, n.depth);
        return depth;
    }

    // There is one slot for each combination of character, ability to open, and original length
    // modulo 3, giving the 18 slots. For '_' that can open with original length 4, the slot is 1*6
    // + 3 + 1 = 10.
    static std::size_t bottomIndex(char c, bool canOpen, int original) {
        const std::size_t kind = c == '*' ? 0 : c == '_' ? 1 : 2;
        return kind * 6 + (canOpen ? 3 : 0) + static_cast<std::size_t>(original % 3);
    }

    // openersBottom keeps, per slot, the id below which no opener was found for a closer of that
    // kind. Later closers of the same kind stop there instead of rescanning, which keeps pairing
    // linear.
    void processEmphasis(std::uint64_t stackBottom) {
        std::array<std::uint64_t, 18> openersBottom;
        openersBottom.fill(stackBottom);

        auto closer = std::find_if(delimiters_.begin(), delimiters_.end(),
                                   [&](const Delimiter& d) { return d.id >= stackBottom; });
        while (closer != delimiters_.end() && !failed_) {
            if (!closer->canClose) {
                ++closer;
                continue;
            }
            const std::size_t key = bottomIndex(closer->ch, closer->canOpen, closer->original);
            auto opener = closer;
            bool found = false;
            while (opener != delimiters_.begin()) {
                --opener;
                if (opener->id < stackBottom || opener->id < openersBottom[key])
                    break;
                if (opener->ch != closer->ch || !opener->canOpen)
                    continue;
                if (closer->ch == '~') {
                    found = opener->count == closer->count;
                } else {
                    // The rule of three: when either run can both open and close, their lengths
                    // must not add up to a multiple of 3, unless both lengths are multiples of 3.
                    const bool oddMatch = (opener->canClose || closer->canOpen) &&
                                          (opener->original + closer->original) % 3 == 0 &&
                                          !(opener->original % 3 == 0 && closer->original % 3 == 0);
                    found = !oddMatch;
                }
                if (found)
                    break;
            }
            // A failed closer raises the bottom for its slot. It is dropped only if it cannot
            // open, otherwise it stays as a possible opener for later closers.
            if (!found) {
                openersBottom[key] = closer->id;
                const auto next = std::next(closer);
                if (!closer->canOpen)
                    delimiters_.erase(closer);
                closer = next;
                continue;
            }

            // Strikethrough consumes the whole run, since the two counts are equal. Otherwise two
            // characters make strong when both runs have two, and one makes emphasis.
            int use = 1;
            InlineSpan::Kind kind = InlineSpan::Kind::emphasis;
            if (closer->ch == '~') {
                use = closer->count;
                kind = InlineSpan::Kind::strikethrough;
            } else if (closer->count >= 2 && opener->count >= 2) {
                use = 2;
                kind = InlineSpan::Kind::strong;
            }
            opener->count -= use;
            // Characters are taken from the inner ends, the end of the opener and the start of the
            // closer. The wrap is then built between them.
            opener->node->text.erase(opener->node->text.size() - static_cast<std::size_t>(use));
            closer->count -= use;
            closer->node->text.erase(0, static_cast<std::size_t>(use));

            Node wrap;
            wrap.kind = kind;
            // In "***a***" the first pass wraps "a" in strong and leaves one '*' on each side. The
            // closer is not advanced, so the next pass wraps that strong node in emphasis.
            wrap.children.splice(wrap.children.end(), nodes_, std::next(opener->node), closer->node);
            wrap.depth = 1 + maxDepth(wrap.children);
            if (wrap.depth > InlineMarkdown::maximumNesting) {
                failed_ = true;
                return;
            }
            nodes_.insert(closer->node, std::move(wrap));
            // Runs between the pair can no longer match across it, so they are dropped and their
            // characters stay literal.
            delimiters_.erase(std::next(opener), closer);

            if (opener->count == 0) {
                nodes_.erase(opener->node);
                delimiters_.erase(opener);
            }
            if (closer->count == 0) {
                const auto next = std::next(closer);
                nodes_.erase(closer->node);
                delimiters_.erase(closer);
                closer = next;
            }
        }
        // Unpaired runs above the bottom are discarded, and their text nodes remain literal
        // characters.
        while (!delimiters_.empty() && delimiters_.back().id >= stackBottom)
            delimiters_.pop_back();
    }

    // Empty text nodes are skipped and adjacent text nodes are merged, so "a", "*", "b" become one
    // text span "a*b".
    static void convert(const NodeList& list, std::vector<InlineSpan>& out) {
        for (const Node& n : list) {
            if (n.kind == InlineSpan::Kind::text) {
                if (n.text.empty())
                    continue;
                if (!out.empty() && out.back().kind == InlineSpan::Kind::text)
                    out.back().text += n.text;
                else
                    out.push_back(InlineSpan{InlineSpan::Kind::text, n.text, {}, {}, {}});
                continue;
            }
            InlineSpan span;
            span.kind = n.kind;
            span.text = n.text;
            span.url = n.url;
            span.title = n.title;
            convert(n.children, span.children);
            out.push_back(std::move(span));
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::string pending_;
    NodeList nodes_;
    std::list<Delimiter> delimiters_;
    std::vector<Bracket> brackets_;
    std::uint64_t nextDelimiterId_ = 1;
    bool failed_ = false;
};

// The five HTML-special characters are escaped. With lineBreaks, a line feed becomes <br>. Without
// it, the line feed is kept, as in attribute values.
void appendEscaped(std::string& out, std::string_view text, bool lineBreaks) {
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\n':
            if (lineBreaks) {
                out += "<br>";
                break;
            }
            [[fallthrough]];
        default: out += c; break;
        }
    }
}

// Only text and code spans carry text, since containers are built with an empty text, so this
// yields their text depth-first in reading order.
void appendPlain(std::string& out, const std::vector<InlineSpan>& spans) {
    for (const InlineSpan& span : spans) {
        out += span.text;
        appendPlain(out, span.children);
    }
}

// The plain text is built exactly as appendPlain builds it, so each link's start and end are byte
// offsets into the toPlain output, from start up to but not including end.
void appendLinks(std::vector<InlineLink>& links, std::string& plain, const std::vector<InlineSpan>& spans) {
    for (const InlineSpan& span : spans) {
        const std::size_t start = plain.size();
        plain += span.text;
        appendLinks(links, plain, span.children);
        if (span.kind == InlineSpan::Kind::link)
            links.push_back(InlineLink{plain.substr(start), span.url, start, plain.size()});
    }
}

// Declared ahead so that appendWrapped and appendRich can call each other.
void appendRich(std::string& out, const std::vector<InlineSpan>& spans);

void appendWrapped(std::string& out, std::string_view tag, const std::vector<InlineSpan>& children) {
    out += '<';
    out += tag;
    out += '>';
    appendRich(out, children);
    out += "</";
    out += tag;
    out += '>';
}

// Emphasis maps to <i>, strong to <b>, strikethrough to <s> and links to <a href>. Link titles are
// not rendered.
void appendRich(std::string& out, const std::vector<InlineSpan>& spans) {
    for (const InlineSpan& span : spans) {
        switch (span.kind) {
        case InlineSpan::Kind::text:
            appendEscaped(out, span.text, true);
            break;
        case InlineSpan::Kind::code:
            out += "<code>";
            appendEscaped(out, span.text, true);
            out += "</code>";
            break;
        case InlineSpan::Kind::emphasis:
            appendWrapped(out, "i", span.children);
            break;
        case InlineSpan::Kind::strong:
            appendWrapped(out, "b", span.children);
            break;
        case InlineSpan::Kind::strikethrough:
            appendWrapped(out, "s", span.children);
            break;
        case InlineSpan::Kind::link:
            out += "<a href=\"";
            appendEscaped(out, span.url, false);
            out += "\">";
            appendRich(out, span.children);
            out += "</a>";
            break;
        }
    }
}

// pre-wrap keeps runs of spaces and line breaks as written.
constexpr std::string_view richOpen = "<span style=\"white-space:pre-wrap\">";
constexpr std::string_view richClose = "</span>";

} // namespace

// Validating first means the reader only ever decodes well-formed UTF-8.
std::optional<std::vector<InlineSpan>> InlineMarkdown::read(std::string_view text) {
    if (!isValidUtf8(text))
        return std::nullopt;
    return InlineReader(text).run();
}

std::string InlineMarkdown::toPlain(const std::vector<InlineSpan>& spans) {
    std::string out;
    appendPlain(out, spans);
    return out;
}

std::vector<InlineLink> InlineMarkdown::linksOf(const std::vector<InlineSpan>& spans) {
    std::vector<InlineLink> links;
    std::string plain;
    appendLinks(links, plain, spans);
    return links;
}

std::string InlineMarkdown::toRichText(const std::vector<InlineSpan>& spans) {
    std::string out(richOpen);
    appendRich(out, spans);
    out += richClose;
    return out;
}

// An unreadable text still shows literally, escaped and in the same wrapper as read text.
std::string InlineMarkdown::richTextOf(std::string_view text) {
    if (auto spans = read(text))
        return toRichText(*spans);
    std::string out(richOpen);
    appendEscaped(out, text, true);
    out += richClose;
    return out;
}

// Line feeds are kept rather than turned into <br>, which suits attribute values.
std::string InlineMarkdown::escapeHtml(std::string_view text) {
    std::string out;
    appendEscaped(out, text, false);
    return out;
}

} // namespace tallowick
