/*
 * Checks values entered into form fields, and reads and writes Field and FieldOption records.
 * validate applies its rules in a fixed order: the required rule, an early accept for an empty
 * value, the option or number rule by type, and finally the optional pattern. The pattern is
 * searched with ICU under a step limit, and the first rule that fails supplies the message.
 * readField resolves the type from "Type" and "Secure" and reads "Default" leniently, while
 * writeField leaves out empty options and a false report flag. processPreferredLanguages turns the
 * process's locale variables into language tags, which resolve the localized pattern error.
 */
#include "TallowickKit/Model/Field.hpp"

#include "TallowickKit/Model/HashCombine.hpp"
#include "TallowickKit/Model/TextCase.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <memory>

namespace tallowick {

namespace {

// Steps of ICU's match engine (a few milliseconds each at most) a pattern
// search may take. Ordinary patterns on form values need a handful; a
// catastrophic pattern such as "^(a+)+$" hits the limit instead of hanging
// the dialog or the validator.
constexpr std::int32_t patternTimeLimit = 1000;

// Converts UTF-8 text into ICU's string type, narrowing the length to ICU's 32-bit count.
icu::UnicodeString unicodeFrom(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

locale_t cLocale()
{
    // Created once on first call and then reused, so numbers are always parsed with the C locale's
    // decimal point. For example, "1.5" stays a number even under a locale that writes "1,5".
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// The whole text is one number as the C library reads it: sign, digits,
// point, exponent, hexadecimal floats, inf and nan; nothing around it, no
// overflow and no underflow.
bool isNumber(const std::string& text)
{
    if (text.empty())
        return false;
    // strtod skips leading white space; a value with a leading blank is not a number.
    unsigned char first = static_cast<unsigned char>(text.front());
    // Covers space, tab, newline, vertical tab, form feed and carriage return. Trailing blanks
    // already fail, because end would stop before them.
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return false;
    errno = 0;
    char* end = nullptr;
    // "1e400" overflows and sets ERANGE, so it is rejected; "12abc" leaves end at "a", so it is
    // rejected too.
    strtod_l(text.c_str(), &end, cLocale());
    return errno != ERANGE && end == text.c_str() + text.size();
}

// unusable means the pattern did not compile or no matcher could be made for it.
enum class PatternSearch { found, notFound, unusable };

PatternSearch searchPattern(std::string_view pattern, std::string_view value)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(unicodeFrom(pattern), 0, parseError, status));
    // A pattern that does not compile gives unusable, which validate does not count as a mismatch,
    // so such a regex rejects no value.
    if (U_FAILURE(status) || !compiled)
        return PatternSearch::unusable;
    icu::UnicodeString subject = unicodeFrom(value);
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(subject, status));
    if (U_FAILURE(status) || !matcher)
        return PatternSearch::unusable;
    // If the limit cannot be set, the search is not run and the value counts as not matching.
    matcher->setTimeLimit(patternTimeLimit, status);
    if (U_FAILURE(status))
        return PatternSearch::notFound;
    // find looks for a match anywhere in the value, so a pattern must carry its own anchors to
    // cover the whole value.
    bool found = matcher->find(status);
    // A search that ran out of time or stack proved nothing: no match.
    if (U_FAILURE(status))
        return PatternSearch::notFound;
    return found ? PatternSearch::found : PatternSearch::notFound;
}

// "Default" is read leniently: a text as written, a flag as "true"/"false",
// a number as its shortest decimal text; anything else gives no default.
std::optional<std::string> readDefaultValue(const KeyedReader& in)
{
    // A missing key gives no default. The checks below run in order: text, flag, integer, then
    // real.
    std::optional<Reader> found = in.find("Default");
    if (!found)
        return std::nullopt;
    const Value& value = found->value();
    if (const std::string* text = value.getText())
        return *text;
    if (std::optional<bool> flag = value.getBool())
        return *flag ? "true" : "false";
    // An integer keeps all its digits, also beyond the 53 bits a double holds.
    if (std::optional<std::int64_t> integer = value.getInteger(); integer && !value.isOversizedInteger())
        return std::to_string(*integer);
    if (std::optional<double> real = value.getReal()) {
        double x = *real;
        if (!std::isfinite(x))
            return std::nullopt;
        constexpr double limit = 9223372036854775808.0;  // 2^63
        // A whole real such as 3.0 becomes "3". The range includes -2^63, the lowest 64-bit
        // integer, and stops below 2^63, where the cast would overflow.
        if (std::trunc(x) == x) {
            if (x >= -limit && x < limit)
                return std::to_string(static_cast<std::int64_t>(x));
            // A whole number beyond 64 bits has no integer text here; give no default.
            return std::nullopt;
        }
        char buffer[64];
        // Small fractions use scientific form, so 0.00001 gives "1e-05"; other values use fixed
        // form, so 0.25 gives "0.25". In either form, to_chars writes the shortest text that reads
        // back as the same double.
        std::chars_format format =
            std::fabs(x) < 1e-4 ? std::chars_format::scientific : std::chars_format::fixed;
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x, format);
        if (ec != std::errc())
            return std::nullopt;
        return std::string(buffer, end);
    }
    return std::nullopt;
}

// "de_CH.UTF-8@euro" -> "de-CH"; "C" and "POSIX" name no language.
std::optional<std::string> languageTagFromLocaleName(std::string_view name)
{
    // Drops the codeset and modifier before mapping, so "C.UTF-8" becomes "C" and names no
    // language.
    std::size_t cut = name.find_first_of(".@");
    if (cut != std::string_view::npos)
        name = name.substr(0, cut);
    if (name.empty() || name == "C" || name == "POSIX")
        return std::nullopt;
    std::string tag(name);
    for (char& c : tag) {
        if (c == '_')
            c = '-';
    }
    return tag;
}

}  // namespace

std::string_view rawValue(FieldType type)
{
    switch (type) {
    case FieldType::text: return "text";
    case FieldType::textarea: return "textarea";
    case FieldType::secure: return "secure";
    case FieldType::number: return "number";
    case FieldType::dropdown: return "dropdown";
    case FieldType::radio: return "radio";
    case FieldType::checkbox: return "checkbox";
    case FieldType::date: return "date";
    case FieldType::toggle: return "toggle";
    }
    return "text";
}

std::optional<FieldType> fieldTypeFromRawValue(std::string_view text)
{
    return exactRawValue(allFieldTypes, text);
}

// Without a label, the value text also serves as the label, so an option "blue" is shown as
// "blue".
FieldOption::FieldOption(std::string value, std::optional<LocalizedText> label)
    : value(value), label(label ? std::move(*label) : LocalizedText(std::move(value)))
{
}

Field::Field(std::string id, FieldType type, LocalizedText label, std::optional<LocalizedText> placeholder,
             std::optional<LocalizedText> help, std::optional<LocalizedText> info, bool required,
             std::optional<std::string> regex, std::optional<LocalizedText> regexError,
             std::vector<FieldOption> options, std::optional<std::string> defaultValue, bool reportValue)
    : id(std::move(id)),
      type(type),
      label(std::move(label)),
      placeholder(std::move(placeholder)),
      help(std::move(help)),
      info(std::move(info)),
      required(required),
      regex(std::move(regex)),
      regexError(std::move(regexError)),
      options(std::move(options)),
      defaultValue(std::move(defaultValue)),
      reportValue(reportValue)
{
}

std::optional<std::string> Field::validate(const std::optional<std::string>& value) const
{
    // Resolves the localized error text with the languages of the current process environment.
    return validate(value, processPreferredLanguages());
}

std::optional<std::string> Field::validate(const std::optional<std::string>& entered,
                                           const std::vector<std::string>& preferredLanguages) const
{
    // An absent value is treated as empty.
    const std::string v = entered.value_or(std::string());

    if (required) {
        // A checkbox or toggle counts as given only when its value is exactly "true", so "false",
        // "yes" or "" fail. Other types fail only when isBlank holds.
        if (type == FieldType::checkbox || type == FieldType::toggle) {
            if (v != "true")
                return "Required";
        } else if (isBlank(v)) {
            return "Required";
        }
    }
    // Empty, not merely blank: a value of blanks still meets the rules below.
    if (v.empty())
        return std::nullopt;

    // With an empty option list, a dropdown or radio field accepts any value.
    if (type == FieldType::dropdown || type == FieldType::radio) {
        if (!options.empty()) {
            bool listed = false;
            // Values are compared exactly, case included; labels play no part.
            for (const FieldOption& option : options)
                listed = listed || option.value == v;
            if (!listed)
                return "Invalid selection";
        }
    } else if (type == FieldType::number) {
        if (!isNumber(v))
            return "Must be a number";
    }

    // Runs after the type rules, so a non-number fails with "Must be a number" before the pattern
    // is tried. Only a notFound result rejects the value.
    if (regex && searchPattern(*regex, v) == PatternSearch::notFound) {
        // When the field has its own message, it is resolved for the given languages and replaces
        // the fixed "Invalid format".
        if (regexError)
            return regexError->resolved(preferredLanguages);
        return "Invalid format";
    }
    return std::nullopt;
}

constexpr std::string_view fieldOptionKeyNames[] = {"Value", "Label"};
constinit const RecordKeys fieldOptionKeys{"FieldOption", fieldOptionKeyNames};

FieldOption readFieldOption(const Reader& reader)
{
    // A bare string in the list becomes an option whose label is the same text.
    if (const std::string* text = reader.value().getText())
        return FieldOption(*text);
    KeyedReader in = reader.keyed(fieldOptionKeys);
    std::string value = in.string("Value");
    std::optional<LocalizedText> label = in.readIfPresent("Label", readLocalizedText);
    return FieldOption(std::move(value), std::move(label));
}

Value writeFieldOption(const FieldOption& option)
{
    KeyedWriter out;
    out.set("Value", option.value);
    // The label is always written, even when it was derived from the value.
    out.set("Label", writeLocalizedText(option.label));
    return std::move(out).done();
}

constexpr std::string_view fieldKeyNames[] = {"ID", "Type", "Secure", "Label", "Placeholder", "Help", "Info",
    "Required", "Regex", "RegexError", "Options", "Default", "Report"};
constinit const RecordKeys fieldKeys{"Field", fieldKeyNames};

Field readField(const Reader& reader)
{
    KeyedReader in = reader.keyed(fieldKeys);

    std::optional<FieldType> type =
        in.readIfPresent("Type", [](const Reader& value) { return readExactRawValue(value, allFieldTypes, "field type"); });
    // A true "Secure" overrides any "Type", so {"Type": "number", "Secure": true} reads as a
    // secure field. With neither key, the type is text.
    if (in.booleanIfPresent("Secure").value_or(false))
        type = FieldType::secure;

    std::string id = in.string("ID");
    LocalizedText label = in.read("Label", readLocalizedText);

    Field field(std::move(id), type.value_or(FieldType::text), std::move(label));
    field.placeholder = in.readIfPresent("Placeholder", readLocalizedText);
    field.help = in.readIfPresent("Help", readLocalizedText);
    field.info = in.readIfPresent("Info", readLocalizedText);
    field.required = in.booleanIfPresent("Required").value_or(false);
    field.regex = in.stringIfPresent("Regex");
    field.regexError = in.readIfPresent("RegexError", readLocalizedText);
    field.options = in.decodeLossyArray("Options", readFieldOption);
    field.defaultValue = readDefaultValue(in);
    field.reportValue = in.booleanIfPresent("Report").value_or(false);
    return field;
}

Value writeField(const Field& field)
{
    KeyedWriter out;
    out.set("ID", field.id);
    out.set("Type", Value(rawValue(field.type)));
    out.set("Label", writeLocalizedText(field.label));
    out.setIfPresent("Placeholder", field.placeholder, writeLocalizedText);
    out.setIfPresent("Help", field.help, writeLocalizedText);
    out.setIfPresent("Info", field.info, writeLocalizedText);
    out.set("Required", field.required);
    out.setIfPresent("Regex", field.regex);
    out.setIfPresent("RegexError", field.regexError, writeLocalizedText);
    // Empty options and a false report flag are left out, and readField's defaults restore the
    // same values. "Secure" is never written, because a secure field is written as "Type":
    // "secure".
    if (!field.options.empty())
        out.set("Options", writeList(field.options, writeFieldOption));
    out.setIfPresent("Default", field.defaultValue);
    if (field.reportValue)
        out.set("Report", true);
    return std::move(out).done();
}

std::vector<std::string> processPreferredLanguages()
{
    std::vector<std::string> languages;
    // Adds each tag only once, at its first position, so repeats across LANGUAGE and the locale
    // are dropped.
    auto add = [&](std::string_view name) {
        if (std::optional<std::string> tag = languageTagFromLocaleName(name)) {
            for (const std::string& known : languages) {
                if (known == *tag)
                    return;
            }
            languages.push_back(std::move(*tag));
        }
    };
    // The first of LC_ALL, LC_MESSAGES and LANG that is set is the message locale.
    const char* messages = nullptr;
    // An empty variable counts as unset, so LC_ALL="" falls through to LC_MESSAGES.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            messages = value;
            break;
        }
    }
    // LANGUAGE lists the preferences, but the C library ignores it under the C locale.
    const char* list = std::getenv("LANGUAGE");
    // LANGUAGE is used only when the message locale names a language. With LANG=C it is ignored
    // and the result is empty.
    if (list && *list && messages && languageTagFromLocaleName(messages)) {
        std::string_view rest(list);
        // For example, LANGUAGE="fr:de" with LANG="de_DE.UTF-8" gives fr, de, de-DE. Empty
        // entries, as in "fr::de", yield no tag and are skipped.
        while (!rest.empty()) {
            std::size_t colon = rest.find(':');
            add(rest.substr(0, colon));
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // The message locale itself comes last, after every LANGUAGE entry.
    if (messages)
        add(messages);
    return languages;
}

}  // namespace tallowick

// Combines both members, the value and the label.
std::size_t std::hash<tallowick::FieldOption>::operator()(const tallowick::FieldOption& o) const noexcept
{
    return tallowick::hashing::of(o.value, o.label);
}

// Combines the twelve members that the full Field constructor takes, in that order.
std::size_t std::hash<tallowick::Field>::operator()(const tallowick::Field& f) const noexcept
{
    return tallowick::hashing::of(f.id, f.type, f.label, f.placeholder, f.help, f.info, f.required, f.regex,
                                  f.regexError, f.options, f.defaultValue, f.reportValue);
}
