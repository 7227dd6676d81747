/*
 * Chooses, reads and writes the language variants of a LocalizedText and hashes it. resolved
 * relies on languageCode to fall back from a full tag to its language, and the reader and writer
 * keep one document form: a lone untagged variant as a plain string, otherwise a map.
 */
#include "TallowickKit/Model/LocalizedText.hpp"

#include "TallowickKit/Model/HashCombine.hpp"
#include "TallowickKit/Model/TextCase.hpp"

#include <unicode/uloc.h>

namespace tallowick {

std::string languageCode(const std::string& tag)
{
    char buffer[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t length = uloc_getLanguage(tag.c_str(), buffer, sizeof buffer, &status);
    // A truncated result (the not-terminated warning) or an empty language is not used; the tag's
    // first two code points are taken instead.
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING && length > 0)
        return std::string(buffer, static_cast<std::size_t>(length));
    return std::string(firstCodePoints(tag, 2));
}

std::string LocalizedText::resolved(const std::vector<std::string>& preferredLanguages) const
{
    if (variants.size() == 1 && variants.begin()->first.empty())
        return variants.begin()->second;
    // Each preferred tag tries its exact tag, then its language code, before the next tag is
    // tried: for ["de-CH", "fr"] and variants de and fr, "de" wins.
    for (const std::string& tag : preferredLanguages) {
        if (auto it = variants.find(tag); it != variants.end())
            return it->second;
        if (auto it = variants.find(languageCode(tag)); it != variants.end())
            return it->second;
    }
    if (defaultLanguage) {
        if (auto it = variants.find(*defaultLanguage); it != variants.end())
            return it->second;
    }
    if (auto it = variants.find("en"); it != variants.end())
        return it->second;
    // std::map orders UTF-8 keys bytewise, which is code-point order.
    if (!variants.empty())
        return variants.begin()->second;
    return {};
}

LocalizedText readLocalizedText(const Reader& in)
{
    if (in.isString())
        return LocalizedText(in.readString());
    KeyedReader map = in.keyed();
    LocalizedText text;
    // Each entry must be a string; the "default" entry sets defaultLanguage and never becomes a
    // variant.
    for (const ValueMapEntry& entry : map.map()) {
        std::string value = map.at(entry).readString();
        if (entry.key == "default")
            text.defaultLanguage = std::move(value);
        else
            text.variants[entry.key] = std::move(value);
    }
    return text;
}

Value writeLocalizedText(const LocalizedText& text)
{
    if (text.variants.size() == 1 && text.variants.begin()->first.empty())
        return Value(text.variants.begin()->second);
    KeyedWriter out;
    for (const auto& [tag, variant] : text.variants)
        out.set(tag, variant);
    out.setIfPresent("default", text.defaultLanguage);
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::LocalizedText>::operator()(const tallowick::LocalizedText& text) const noexcept
{
    return tallowick::hashing::of(text.variants, text.defaultLanguage);
}
