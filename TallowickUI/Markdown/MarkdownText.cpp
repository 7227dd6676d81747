/*
 * Splits text into lines and sorts each trimmed line by its first characters into a heading, a
 * rule, a quote, a list item or a paragraph line. splitLines drops the CR of each CRLF and cuts
 * the text into views of one shared buffer. Builder takes the lines in order, gathering
 * consecutive list items or paragraph lines and emitting them as one block when a line of another
 * kind or a blank line arrives. parse calls flush once at the end so the last gathered block is
 * kept.
 */
#include "TallowickUI/Markdown/MarkdownText.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <climits>

namespace tallowick {
namespace {

// Blanks in the sense of the block rules: the Unicode space separators and
// the horizontal tab. Line breaks are not blanks here.
bool isBlank(UChar32 c) {
    // Ill-formed bytes decode to a negative code point, which never counts as a blank.
    return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR);
}

std::string_view trimBlanks(std::string_view line) {
    // The ICU macros index with int32_t, so longer lines are returned untrimmed.
    if (line.size() > static_cast<std::size_t>(INT32_MAX))
        return line;
    const char* s = line.data();
    const auto length = static_cast<int32_t>(line.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (!isBlank(c))
            break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        // Stepping back is bounded by start, so the trailing trim never eats into what the leading
        // trim kept; e.g. a no-break space, "# Hi" and a tab trim to "# Hi".
        U8_PREV(s, start, previous, c);
        if (!isBlank(c))
            break;
        end = previous;
    }
    return line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

bool isNumberRun(std::string_view text) {
    if (text.empty())
        return false;
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        // Any character with a Unicode numeric type counts, not only ASCII digits, so digits of
        // other scripts make a number run too; an ill-formed byte ends it as false.
        if (c < 0 || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE)
            return false;
    }
    return true;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The returned views point into normalized, which the caller must keep alive while it uses them.
std::vector<std::string_view> splitLines(std::string_view source, std::string& normalized) {
    normalized.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR stays in its line.
        if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n')
            continue;
        normalized += source[i];
    }
    std::vector<std::string_view> lines;
    std::string_view rest = normalized;
    while (true) {
        // A trailing line feed yields a final empty line, and empty source yields one empty line;
        // both only cause a flush.
        const std::size_t feed = rest.find('\n');
        lines.push_back(rest.substr(0, feed));
        if (feed == std::string_view::npos)
            break;
        rest = rest.substr(feed + 1);
    }
    return lines;
}

class Builder {
public:
    void line(std::string_view raw) {
        const std::string_view t = trimBlanks(raw);
        if (t.empty()) {
            flush();
            return;
        }
        // Only these exact trimmed lines are rules.
        if (t == "---" || t == "***") {
            flush();
            blocks_.push_back(MarkdownText::Block::rule());
            return;
        }
        if (t.front() == '#') {
            std::size_t run = 0;
            while (run < t.size() && t[run] == '#')
                ++run;
            // One to six '#' followed by a space make a heading whose level is the count; "#tag"
            // or seven '#' fall through to the later checks.
            if (run <= 6 && run < t.size() && t[run] == ' ') {
                flush();
                blocks_.push_back(MarkdownText::Block::heading(static_cast<int>(run), std::string(t.substr(run + 1))));
                return;
            }
        }
        if (startsWith(t, "- ") || startsWith(t, "* ") || startsWith(t, "+ ")) {
            // At most one of paragraph_, bullets_ and numbered_ is ever pending, since each kind
            // flushes the other two; consecutive items of one list thus gather into one block.
            if (!paragraph_.empty() || !numbered_.empty())
                flush();
            bullets_.emplace_back(t.substr(2));
            return;
        }
        const std::size_t dot = t.find('.');
        // The first '.' must end a number run and be followed by a space: "12. x" is item "x",
        // while "1.5 x" and "v1. x" become paragraph lines.
        if (dot != std::string_view::npos && dot + 1 < t.size() && t[dot + 1] == ' ' &&
            isNumberRun(t.substr(0, dot))) {
            if (!paragraph_.empty() || !bullets_.empty())
                flush();
            numbered_.emplace_back(t.substr(dot + 2));
            return;
        }
        if (startsWith(t, "> ")) {
            // Each quote line is its own block; a '>' with no space after it is paragraph text.
            flush();
            blocks_.push_back(MarkdownText::Block::quote(std::string(t.substr(2))));
            return;
        }
        if (!bullets_.empty() || !numbered_.empty())
            flush();
        // Consecutive plain lines join into one paragraph, with line feeds between them.
        paragraph_.emplace_back(t);
    }

    void flush() {
        if (!paragraph_.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < paragraph_.size(); ++i) {
                if (i > 0)
                    joined += '\n';
                joined += paragraph_[i];
            }
            blocks_.push_back(MarkdownText::Block::paragraph(std::move(joined)));
        }
        if (!bullets_.empty())
            blocks_.push_back(MarkdownText::Block::bullet(std::move(bullets_)));
        if (!numbered_.empty())
            blocks_.push_back(MarkdownText::Block::numbered(std::move(numbered_)));
        // Moved-from vectors are valid but unspecified, so all three are cleared to start the next
        // block empty.
        paragraph_.clear();
        bullets_.clear();
        numbered_.clear();
    }

    // Moves the blocks out, leaving the builder without them.
    std::vector<MarkdownText::Block> take() { return std::move(blocks_); }

private:
    std::vector<MarkdownText::Block> blocks_;
    std::vector<std::string> paragraph_;
    std::vector<std::string> bullets_;
    std::vector<std::string> numbered_;
};

} // namespace

MarkdownText::Block MarkdownText::Block::heading(int level, std::string text) {
    return Block{Kind::heading, level, std::move(text), {}};
}
MarkdownText::Block MarkdownText::Block::bullet(std::vector<std::string> items) {
    return Block{Kind::bullet, 0, {}, std::move(items)};
}
MarkdownText::Block MarkdownText::Block::numbered(std::vector<std::string> items) {
    return Block{Kind::numbered, 0, {}, std::move(items)};
}
MarkdownText::Block MarkdownText::Block::quote(std::string text) {
    return Block{Kind::quote, 0, std::move(text), {}};
}
MarkdownText::Block MarkdownText::Block::rule() {
    return Block{Kind::rule, 0, {}, {}};
}
MarkdownText::Block MarkdownText::Block::paragraph(std::string text) {
    return Block{Kind::paragraph, 0, std::move(text), {}};
}

std::vector<MarkdownText::Block> MarkdownText::parse(std::string_view source) {
    std::string normalized;
    Builder builder;
    // normalized owns the bytes the line views point into and lives until the loop ends.
    for (std::string_view line : splitLines(source, normalized))
        builder.line(line);
    // Emits the block still gathered when the text ends without a blank line.
    builder.flush();
    return builder.take();
}

} // namespace tallowick
