/*
 * Decides what an image reference draws. The reference is first resolved for the appearance; then
 * a path becomes a file choice and a symbol becomes a symbol choice with colour and effect. Every
 * other shape keeps the default placeholder.
 */
#include "TallowickUI/Media/MediaImages.hpp"

#include <variant>

namespace tallowick {

ImageChoice MediaImages::choose(const MediaRef& ref, bool dark) {
    const MediaRef resolved = ref.variant(dark);
    ImageChoice choice;
    if (const auto* path = std::get_if<MediaRef::Path>(&resolved.node)) {
        choice.kind = ImageChoice::Kind::file;
        choice.path = path->path;
        choice.animated = isGifPath(path->path);
    } else if (const auto* symbol = std::get_if<MediaRef::Symbol>(&resolved.node)) {
        const SymbolSpec& spec = symbol->spec;
        choice.kind = ImageChoice::Kind::symbol;
        choice.symbol = spec.name;
        if (spec.color)
            choice.color = ColorSpec::rgba(dark && spec.color->dark ? *spec.color->dark : spec.color->light);
        choice.effect = SymbolTable::effect(spec.effect ? std::optional<std::string_view>(*spec.effect) : std::nullopt);
    }
    // Inline data, remote URLs and references with a fallback are not drawn
    // here, even when one of their members could be.
    return choice;
}

bool MediaImages::isGifPath(std::string_view path) {
    // Needs a dot followed by exactly three characters at the end: ".gif" passes, while "gif" and
    // "a.gifs" fail.
    if (path.size() < 4 || path[path.size() - 4] != '.')
        return false;
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = path[path.size() - 3 + i];
        // Only ASCII capitals are folded, so "a.GiF" counts as a GIF.
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != "gif"[i])
            return false;
    }
    return true;
}

} // namespace tallowick
