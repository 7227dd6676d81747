#pragma once

// A user-visible text with variants per language tag, written in documents
// either as one plain text or as a map such as
// {"en": "Restart", "de": "Neu starten", "default": "en"}.

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

struct LocalizedText {
    // Language tag as written to text; "" holds the untagged text.
    std::map<std::string, std::string> variants;
    std::optional<std::string> defaultLanguage;

    LocalizedText() = default;
    LocalizedText(std::map<std::string, std::string> variants, std::optional<std::string> defaultLanguage = {})
        : variants(std::move(variants)), defaultLanguage(std::move(defaultLanguage))
    {
    }
    // One untagged variant; lets a plain text stand where a LocalizedText goes.
    LocalizedText(std::string text) : variants{{"", std::move(text)}} {}
    LocalizedText(const char* text) : LocalizedText(std::string(text)) {}

    // The variant for the first preferred language that has one (exact tag,
    // then its language code), else the default language's, else "en", else
    // the smallest tag's, else "". A lone untagged text always wins.
    std::string resolved(const std::vector<std::string>& preferredLanguages) const;

    bool operator==(const LocalizedText&) const = default;
};

// The language code of a tag ("de" for "de-CH" and "de_CH"); when the locale
// parser finds none, the tag's first two characters.
std::string languageCode(const std::string& tag);

// A text, or a map of texts whose "default" entry names the default language.
LocalizedText readLocalizedText(const Reader& in);
// The plain text for a lone untagged variant, else the map with "default".
Value writeLocalizedText(const LocalizedText& text);

}  // namespace tallowick

template <>
struct std::hash<tallowick::LocalizedText> {
    std::size_t operator()(const tallowick::LocalizedText& text) const noexcept;
};
