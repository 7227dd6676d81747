#include "TallowickKit/Workflow/Template.hpp"

#include "TallowickKit/Model/Dialog.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tallowick {

namespace {

constexpr std::string_view open = "{{";
constexpr std::string_view close = "}}";

bool isTrimmed(UChar32 c) { return c == 0x09 || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); }

std::string_view trimmed(std::string_view key)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
    const auto length = static_cast<std::int32_t>(key.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (!isTrimmed(c))
            break;
        start = next;
    }
    std::int32_t end = length;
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

}  // namespace

std::string Template::expand(std::string_view text, const TemplateTable& table)
{
    if (text.find(open) == std::string_view::npos)
        return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::string_view rest = text;
    while (true) {
        const std::size_t start = rest.find(open);
        if (start == std::string_view::npos) {
            result.append(rest);
            break;
        }
        result.append(rest.substr(0, start));
        const std::size_t end = rest.find(close, start + open.size());
        if (end == std::string_view::npos) {
            result.append(rest.substr(start));
            break;
        }
        std::string_view key = trimmed(rest.substr(start + open.size(), end - start - open.size()));
        if (auto found = table.find(key); found != table.end())
            result.append(found->second);
        rest = rest.substr(end + close.size());
    }
    return result;
}

LocalizedText Template::expand(const LocalizedText& text, const TemplateTable& table)
{
    LocalizedText out = text;
    for (auto& [language, variant] : out.variants)
        variant = expand(variant, table);
    return out;
}

Dialog expanding(const Dialog& dialog, const TemplateTable& table)
{
    if (table.empty())
        return dialog;
    auto expandOptional = [&table](std::optional<LocalizedText>& text) {
        if (text)
            text = Template::expand(*text, table);
    };
    Dialog out = dialog;
    out.title = Template::expand(out.title, table);
    expandOptional(out.subtitle);
    expandOptional(out.message);
    for (MediaItem& item : out.media)
        expandOptional(item.caption);
    for (Field& field : out.fields) {
        field.label = Template::expand(field.label, table);
        expandOptional(field.placeholder);
        expandOptional(field.help);
        expandOptional(field.info);
        if (field.defaultValue)
            field.defaultValue = Template::expand(*field.defaultValue, table);
    }
    for (DialogButton& button : out.buttons)
        button.label = Template::expand(button.label, table);
    return out;
}

}  // namespace tallowick
