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

#include "TallowickKit/Model/LocalizedText.hpp"

#include <map>
#include <string>
#include <string_view>

namespace tallowick {

struct Dialog;

// Keys compared exactly, letter case included.
using TemplateTable = std::map<std::string, std::string, std::less<>>;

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
};

// The dialog with every user-visible text expanded: title, subtitle,
// message, media captions, field labels, placeholders, help, info and
// default values, button labels. Identifiers, patterns and their error
// messages, options, actions and the rest stay. With an empty table the
// dialog is returned as it is, placeholders and all.
Dialog expanding(const Dialog& dialog, const TemplateTable& table);

}  // namespace tallowick
