#pragma once

// A form field of a dialog and the check of what the user entered.
//
//   {"ID": "asset", "Label": "Asset tag", "Required": true,
//    "Regex": "^[A-Z]{2}[0-9]{6}$", "RegexError": "Two letters, six digits"}
//   {"ID": "site", "Type": "dropdown", "Label": "Site", "Options": ["Oslo", "Bergen"]}
//
// Field values are always texts; a checkbox or toggle holds "true" or "false".

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/LocalizedText.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

enum class FieldType { text, textarea, secure, number, dropdown, radio, checkbox, date, toggle };

inline constexpr std::array<FieldType, 9> allFieldTypes = {
    FieldType::text,  FieldType::textarea, FieldType::secure,   FieldType::number, FieldType::dropdown,
    FieldType::radio, FieldType::checkbox, FieldType::date,     FieldType::toggle};

std::string_view rawValue(FieldType type);
// Exactly one of the raw texts (case included), or none.
std::optional<FieldType> fieldTypeFromRawValue(std::string_view text);

// One choice of a dropdown or radio field. A document may give it as a bare
// text, which is both its value and its label.
struct FieldOption {
    std::string value;
    LocalizedText label;

    FieldOption(std::string value, std::optional<LocalizedText> label = std::nullopt);

    bool operator==(const FieldOption&) const = default;
};

struct Field {
    std::string id;
    FieldType type = FieldType::text;
    LocalizedText label;
    std::optional<LocalizedText> placeholder;
    std::optional<LocalizedText> help;
    std::optional<LocalizedText> info;
    bool required = false;
    std::optional<std::string> regex;  // ICU syntax; a value must match somewhere in it
    std::optional<LocalizedText> regexError;
    std::vector<FieldOption> options;
    std::optional<std::string> defaultValue;  // document key "Default"
    bool reportValue = false;                 // document key "Report"; never for secure fields

    Field(std::string id, FieldType type, LocalizedText label, std::optional<LocalizedText> placeholder = std::nullopt,
          std::optional<LocalizedText> help = std::nullopt, std::optional<LocalizedText> info = std::nullopt,
          bool required = false, std::optional<std::string> regex = std::nullopt,
          std::optional<LocalizedText> regexError = std::nullopt, std::vector<FieldOption> options = {},
          std::optional<std::string> defaultValue = std::nullopt, bool reportValue = false);

    // The message to show for an entered value (none: nothing entered), or
    // none when the value is acceptable: "Required", "Invalid selection",
    // "Must be a number", the resolved regexError or "Invalid format". The
    // first rule that fails decides. The pattern search has a time limit; a
    // search that runs out of time counts as no match, so a hostile pattern
    // costs a bounded moment and never lets an unchecked value through.
    std::optional<std::string> validate(const std::optional<std::string>& value) const;
    // The same, resolving regexError for the given languages instead of the
    // ones the process's environment prefers.
    std::optional<std::string> validate(const std::optional<std::string>& value,
                                        const std::vector<std::string>& preferredLanguages) const;

    bool operator==(const Field&) const = default;
};

// The document keys readFieldOption reads.
extern const RecordKeys fieldOptionKeys;
FieldOption readFieldOption(const Reader& in);
Value writeFieldOption(const FieldOption& option);

// The document keys readField reads.
extern const RecordKeys fieldKeys;
Field readField(const Reader& in);
Value writeField(const Field& field);

// The languages of the user the process runs for, most preferred first, as
// BCP 47 tags ("de-CH"), from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> processPreferredLanguages();

}  // namespace tallowick

template <>
struct std::hash<tallowick::FieldOption> {
    std::size_t operator()(const tallowick::FieldOption& option) const noexcept;
};

template <>
struct std::hash<tallowick::Field> {
    std::size_t operator()(const tallowick::Field& field) const noexcept;
};
