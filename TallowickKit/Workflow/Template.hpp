#pragma once

// Placeholders "{{key}}" in dialog texts, root-script arguments and
// set-state values, replaced by values from a table before use:
//
//   Template::expand("Hello {{ user.fullName }}!", {{"user.fullName", "Ada"}})  // "Hello Ada!"
//
// The key is everything up to the first "}}", trimmed of Unicode space
// separators and tabs (not line breaks). A key missing from the table
// expands to nothing; an unclosed "{{" stays as written. The text is
// scanned once: values are inserted as they are and never expanded again.
// There is no escape syntax.
//
// A short text with a long value repeated makes a very long text: 3,000
// "{{env.A}}" and a value of 100 kB make 300 MB. Where the text or the
// values come from a user, expand with a bound: the expanded sizes are
// counted first, and nothing is built when they pass it.
//
//   Dialog ready = expanding(dialog, table, TemplateBounds{});  // or TemplateSizeError
//
// Every function here is pure: safe on any thread.

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/Error.hpp"
#include "TallowickKit/Model/LocalizedText.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

struct Dialog;

// Keys compared exactly, letter case included.
using TemplateTable = std::map<std::string, std::string, std::less<>>;

// Values written in the language of the text they go into, such as a date:
// for a language variant tagged "de", the entries returned for "de" take the
// place of the table's. An untagged text, whose language nobody named, and a
// field's default value take the table alone.
using TemplateLanguageValues = std::function<TemplateTable(const std::string& languageTag)>;

// How large the expanded texts of one dialog may be, in bytes.
struct TemplateBounds {
    // Each text (each language variant of it). Nothing else bounds one text
    // of a dialog, and a dialog that fits one request may carry nearly all
    // of it in its message: any less would refuse such a dialog.
    std::size_t perText = maxFramePayload;
    // All of them together: the request that hands the dialog to an agent
    // carries every one, and can carry no more than this.
    std::size_t total = maxFramePayload;
};

// Expansion that would pass a bound; nothing was expanded:
// "Expanded texts would take 300.0 MiB (314572800 bytes), more than the
// 16.0 MiB (16777207 bytes) one dialog may carry".
class TemplateSizeError : public Error {
public:
    enum class Kind { text, total };
    TemplateSizeError(Kind kind, std::size_t size, std::size_t bound);

    Kind kind() const { return kind_; }
    std::size_t size() const { return size_; }
    std::size_t bound() const { return bound_; }

private:
    Kind kind_;
    std::size_t size_;
    std::size_t bound_;
};

struct Template {
    Template() = delete;

    static std::string expand(std::string_view text, const TemplateTable& table);
    // Texts go to the text form, not through LocalizedText's constructor.
    static std::string expand(const std::string& text, const TemplateTable& table)
    {
        return expand(std::string_view(text), table);
    }
    static std::string expand(const char* text, const TemplateTable& table)
    {
        return expand(std::string_view(text), table);
    }
    // Every language variant expanded; tags and default language kept.
    static LocalizedText expand(const LocalizedText& text, const TemplateTable& table);

    // The key of every placeholder of `text`, in order, trimmed as
    // expansion trims it; an unclosed "{{" has none.
    static std::vector<std::string> keys(std::string_view text);

    // The size in bytes `text` would have once expanded, counted without
    // building it (SIZE_MAX when it would not fit a size_t).
    static std::size_t expandedSize(std::string_view text, const TemplateTable& table);
    // The expanded text, or TemplateSizeError (of kind text) when it would
    // take more than `bound` bytes.
    static std::string expandWithin(std::string_view text, const TemplateTable& table, std::size_t bound);
};

// The dialog with every user-visible text expanded: title, subtitle,
// message, media captions, field labels, placeholders, help, info and
// default values, button labels. Identifiers, patterns and their error
// messages, options, actions and the rest stay. With an empty table the
// dialog is returned as it is, placeholders and all.
Dialog expanding(const Dialog& dialog, const TemplateTable& table);

// The keys of the placeholders in every text `expanding` fills, every
// language variant included.
std::vector<std::string> placeholderKeys(const Dialog& dialog);

// The same, once the expanded size of each text and of all of them together
// are known to be within `bounds`; TemplateSizeError otherwise, raised
// before any text is built.
Dialog expanding(const Dialog& dialog, const TemplateTable& table, const TemplateBounds& bounds);

// The same two, with the values of each language variant laid over the
// table as `inLanguage` gives them for the variant's tag (asked once per tag).
Dialog expanding(const Dialog& dialog, const TemplateTable& table, const TemplateLanguageValues& inLanguage);
Dialog expanding(const Dialog& dialog, const TemplateTable& table, const TemplateBounds& bounds,
                 const TemplateLanguageValues& inLanguage);

}  // namespace tallowick
