/*
 * Replaces "{{key}}" placeholders with table values, both in single texts and in every
 * user-visible text of a dialog. One left-to-right walk splits a text into literal runs and
 * trimmed keys. scan turns those keys into table values, and both building (expand, expandWithin)
 * and counting (expandedSize) go through it, so a counted size always matches what is built. The
 * dialog functions reach their texts through forEachText and take a per-language table from
 * TablesByLanguage. Under bounds they measure every variant before any text is copied or expanded.
 */
#include "TallowickKit/Workflow/Template.hpp"

#include "TallowickKit/Model/Dialog.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <limits>
#include <type_traits>

namespace tallowick {

namespace {

// close is searched for only after the whole of open, so "{{}}" is a placeholder with an empty
// key, and "{{}" with no later "}}" stays as written.
constexpr std::string_view open = "{{";
constexpr std::string_view close = "}}";

// A negative c is how U8_NEXT and U8_PREV report an ill-formed byte sequence. Such a c is never
// trimmed, so trimming stops there and those bytes stay in the key.
bool isTrimmed(UChar32 c) { return c == 0x09 || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

std::string_view trimmed(std::string_view key)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    const auto length = static_cast<std::int32_t>(key.size());
    std::int32_t start = 0;
    // Steps forward one code point at a time, and start only moves past a trimmable code point, so
    // it always sits on a code point boundary. For example, "\t Ada " gives start 2.
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isTrimmed(c))
            break;
        start = next;
    }
    std::int32_t end = length;
    // Steps back from the end but never below start, so an all-space key ends with start equal to
    // end and yields the empty key. For "\t Ada " end goes from 6 to 5, leaving "Ada".
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (!isTrimmed(c))
            break;
        end = previous;
    }
    return key.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// Walks `text` once from left to right, as expansion does, handing each
// piece of the result to `take`: what stands before a placeholder, the
// placeholder's value, an unclosed rest as written.
// The walk itself: `literal` gets what is written, `placeholder` the key of
// each placeholder.
template <typename Literal, typename Placeholder>
void walk(std::string_view text, Literal&& literal, Placeholder&& placeholder)
{
    // Example: "a{{ x }}b{{c" hands out the literal "a", the key "x", the literal "b", then "{{c"
    // as written, because it has no closing delimiter.
    std::string_view rest = text;
    while (true) {
        const std::size_t start = rest.find(open);
        if (start == std::string_view::npos) {
            literal(rest);
            return;
        }
        // The text before "{{" goes out even when it is empty, so literal may receive empty
        // pieces.
        literal(rest.substr(0, start));
        const std::size_t end = rest.find(close, start + open.size());
        if (end == std::string_view::npos) {
            literal(rest.substr(start));
            return;
        }
        // The key is everything between the delimiters, so it may itself contain "{{": "{{a{{b}}"
        // gives the key "a{{b".
        placeholder(trimmed(rest.substr(start + open.size(), end - start - open.size())));
        rest = rest.substr(end + close.size());
    }
}

// Turns the walk into the pieces of the expanded text: literals unchanged, the value of a key
// found in the table, and nothing for a missing key.
template <typename Take>
void scan(std::string_view text, const TemplateTable& table, Take&& take)
{
    walk(text, take, [&](std::string_view key) {
        if (auto found = table.find(key); found != table.end())
            take(std::string_view(found->second));
    });
}

// Adds sizes but sticks at SIZE_MAX instead of wrapping: SIZE_MAX - 1 plus 5 gives SIZE_MAX, which
// any bound below SIZE_MAX then refuses.
std::size_t saturatingSum(std::size_t a, std::size_t b)
{
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// "512 bytes" below a mebibyte, else "300.0 MiB (314572800 bytes)".
std::string sizeText(std::size_t bytes)
{
    // Example: 314572800 bytes is 314572800 / 1048576 = 300.0 MiB. Even SIZE_MAX in MiB with one
    // decimal takes only about 16 characters, well within the 64-character buffer.
    constexpr std::size_t mebibyte = 1024 * 1024;
    if (bytes < mebibyte)
        return std::to_string(bytes) + " bytes";
    char digits[64];
    const auto written = std::to_chars(digits, digits + sizeof digits, static_cast<double>(bytes) / mebibyte,
                                       std::chars_format::fixed, 1);
    return std::string(digits, written.ptr) + " MiB (" + std::to_string(bytes) + " bytes)";
}

std::string sizeErrorText(TemplateSizeError::Kind kind, std::size_t size, std::size_t bound)
{
    if (kind == TemplateSizeError::Kind::text)
        return "An expanded text would take " + sizeText(size) + ", more than the " + sizeText(bound) +
               " one text may take";
    return "Expanded texts would take " + sizeText(size) + ", more than the " + sizeText(bound) +
           " one dialog may carry";
}

// Hands every text of the dialog that expansion changes to `visit`, as a
// LocalizedText or, for a field's default value, a plain text.
template <typename SomeDialog, typename Visit>
void forEachText(SomeDialog& dialog, Visit&& visit)
{
    auto ifPresent = [&visit](auto& text) {
        if (text)
            visit(*text);
    };
    // SomeDialog is a const Dialog when sizes are measured or keys collected, and a mutable copy
    // when texts are expanded, so all three walk the same texts in the same order.
    visit(dialog.title);
    ifPresent(dialog.subtitle);
    ifPresent(dialog.message);
    for (auto& item : dialog.media)
        ifPresent(item.caption);
    for (auto& field : dialog.fields) {
        visit(field.label);
        ifPresent(field.placeholder);
        ifPresent(field.help);
        ifPresent(field.info);
        ifPresent(field.defaultValue);
    }
    for (auto& button : dialog.buttons)
        visit(button.label);
}

// Hands every text forEachText visits to `visit` as plain text with its
// language tag: each language variant of a LocalizedText, a default value
// as it is with the empty tag.
template <typename Visit>
void forEachVariant(const Dialog& dialog, Visit&& visit)
{
    forEachText(dialog, [&visit](const auto& text) {
        // A LocalizedText gives one call per language variant. The only other text visited is a
        // field's default value, which always gets the common table.
        if constexpr (std::is_same_v<std::decay_t<decltype(text)>, LocalizedText>) {
            for (const auto& [language, variant] : text.variants)
                visit(language, std::string_view(variant));
        } else {
            visit(std::string(), std::string_view(text));
        }
    });
}

// The table for each language tag, built once per tag: the common table for
// the empty tag or without language values, else the common table with the
// tag's own values laid over it.
class TablesByLanguage {
public:
    TablesByLanguage(const TemplateTable& table, const TemplateLanguageValues* inLanguage)
        : table_(table), inLanguage_(inLanguage)
    {
    }

    const TemplateTable& operator()(const std::string& language)
    {
        // The empty tag, a null pointer and an empty std::function all mean no overlay, and the
        // common table is returned by reference without being copied.
        if (language.empty() || !inLanguage_ || !*inLanguage_)
            return table_;
        // try_emplace adds a table only for an unseen tag, so inLanguage is called once per tag
        // however many texts carry it. Example: common {user: Ada, when: today} with "de" giving
        // {when: heute} caches {user: Ada, when: heute} for "de".
        auto [it, added] = tables_.try_emplace(language);
        if (added) {
            it->second = table_;
            for (auto& [key, value] : (*inLanguage_)(language))
                it->second.insert_or_assign(key, std::move(value));
        }
        // std::map keeps element addresses across later insertions, so this reference stays valid
        // while further tags are added.
        return it->second;
    }

private:
    // Held by reference, not copied, so the common table must outlive this object; each expanding
    // overload keeps both on its own stack frame.
    const TemplateTable& table_;
    const TemplateLanguageValues* inLanguage_;
    std::map<std::string, TemplateTable> tables_;
};

Dialog expandingEach(const Dialog& dialog, TablesByLanguage& tables)
{
    // Works on a copy, so the given dialog is left unchanged; texts are replaced in place within
    // that copy.
    Dialog out = dialog;
    forEachText(out, [&tables](auto& text) {
        if constexpr (std::is_same_v<std::decay_t<decltype(text)>, LocalizedText>) {
            for (auto& [language, variant] : text.variants)
                variant = Template::expand(variant, tables(language));
        } else {
            text = Template::expand(text, tables(std::string()));
        }
    });
    return out;
}

Dialog expandingWithin(const Dialog& dialog, TablesByLanguage& tables, const TemplateBounds& bounds)
{
    std::size_t total = 0;
    // Counts sizes without building any text; a single variant over perText throws at once and
    // reports its own size.
    auto measure = [&](const std::string& language, std::string_view text) {
        const std::size_t size = Template::expandedSize(text, tables(language));
        if (size > bounds.perText)
            throw TemplateSizeError(TemplateSizeError::Kind::text, size, bounds.perText);
        total = saturatingSum(total, size);
    };
    // forEachVariant visits the same texts with the same tags as expandingEach, so what is
    // measured here is exactly what gets built next, and nothing is copied until every size has
    // passed.
    forEachVariant(dialog, measure);
    if (total > bounds.total)
        throw TemplateSizeError(TemplateSizeError::Kind::total, total, bounds.total);
    return expandingEach(dialog, tables);
}

}  // namespace

// The message is composed once here, from the same values kept for kind(), size() and bound().
TemplateSizeError::TemplateSizeError(Kind kind, std::size_t size, std::size_t bound)
    : Error(sizeErrorText(kind, size, bound)), kind_(kind), size_(size), bound_(bound)
{
}

std::string Template::expand(std::string_view text, const TemplateTable& table)
{
    // Without any "{{" the text is copied as it is and the walk is skipped.
    if (text.find(open) == std::string_view::npos)
        return std::string(text);
    std::string result;
    // The input size is only a first guess, since values may make the result longer or shorter.
    result.reserve(text.size());
    scan(text, table, [&result](std::string_view piece) { result.append(piece); });
    return result;
}

LocalizedText Template::expand(const LocalizedText& text, const TemplateTable& table)
{
    // Every variant is expanded with the one table given; only the dialog-level expanding
    // overloads apply per-language values.
    LocalizedText out = text;
    for (auto& [language, variant] : out.variants)
        variant = expand(variant, table);
    return out;
}

std::vector<std::string> Template::keys(std::string_view text)
{
    std::vector<std::string> found;
    // Literals are dropped and every placeholder's key is kept in text order, duplicates included,
    // whether or not any table holds it.
    walk(text, [](std::string_view) {}, [&found](std::string_view key) { found.emplace_back(key); });
    return found;
}

std::vector<std::string> placeholderKeys(const Dialog& dialog)
{
    std::vector<std::string> found;
    // Keys come in forEachText order, variant by variant; a key used in several texts appears once
    // for each.
    forEachVariant(dialog, [&found](const std::string&, std::string_view text) {
        for (std::string& key : Template::keys(text))
            found.push_back(std::move(key));
    });
    return found;
}

std::size_t Template::expandedSize(std::string_view text, const TemplateTable& table)
{
    std::size_t size = 0;
    scan(text, table, [&size](std::string_view piece) { size = saturatingSum(size, piece.size()); });
    return size;
}

std::string Template::expandWithin(std::string_view text, const TemplateTable& table, std::size_t bound)
{
    // Counting first means a refused text costs no allocation; when the text is accepted, reserve
    // takes exactly the counted size.
    const std::size_t size = expandedSize(text, table);
    if (size > bound)
        throw TemplateSizeError(TemplateSizeError::Kind::text, size, bound);
    std::string result;
    result.reserve(size);
    scan(text, table, [&result](std::string_view piece) { result.append(piece); });
    return result;
}

Dialog expanding(const Dialog& dialog, const TemplateTable& table)
{
    // Returning early keeps the placeholders as written, whereas expanding with an empty table
    // would turn each one into nothing.
    if (table.empty())
        return dialog;
    TablesByLanguage tables(table, nullptr);
    return expandingEach(dialog, tables);
}

Dialog expanding(const Dialog& dialog, const TemplateTable& table, const TemplateBounds& bounds)
{
    if (table.empty())
        return dialog;
    TablesByLanguage tables(table, nullptr);
    return expandingWithin(dialog, tables, bounds);
}

Dialog expanding(const Dialog& dialog, const TemplateTable& table, const TemplateLanguageValues& inLanguage)
{
    // No empty-table shortcut here: the language values may supply keys the common table lacks, so
    // the dialog is always expanded.
    TablesByLanguage tables(table, &inLanguage);
    return expandingEach(dialog, tables);
}

Dialog expanding(const Dialog& dialog, const TemplateTable& table, const TemplateBounds& bounds,
                 const TemplateLanguageValues& inLanguage)
{
    TablesByLanguage tables(table, &inLanguage);
    return expandingWithin(dialog, tables, bounds);
}

}  // namespace tallowick
