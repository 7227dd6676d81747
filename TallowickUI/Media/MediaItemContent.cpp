/*
 * Picks what a media item shows, and the height of its box, from the item's kind and the
 * alternative its source holds. choose tests in a fixed order: an image kind wins whatever its
 * source, then symbol or appearance sources, then local paths, then remote addresses for web
 * items. Anything left is unavailable.
 */
#include "TallowickUI/Media/MediaItemContent.hpp"

#include <variant>

namespace tallowick {

double MediaItemContent::defaultHeight(MediaKind kind) {
    switch (kind) {
    case MediaKind::image: return 180;
    case MediaKind::pdf: return 320;
    case MediaKind::video: return 240;
    case MediaKind::web: return 320;
    case MediaKind::markdown: return 200;
    }
    // Reached only for a value outside the enumerators; falls back to the image height.
    return 180;
}

std::string_view MediaItemContent::kindName(Kind kind) {
    switch (kind) {
    case Kind::image: return "image";
    case Kind::markdown: return "markdown";
    case Kind::video: return "video";
    case Kind::pdf: return "pdf";
    case Kind::pdfThumbnail: return "pdfThumbnail";
    case Kind::web: return "web";
    case Kind::unavailable: return "unavailable";
    }
    return "unavailable";
}

MediaItemContent MediaItemContent::choose(const MediaItem& item, bool snapshot) {
    MediaItemContent content;
    // A missing, zero or negative height, such as -5, gives the kind's default, for example 320
    // for a PDF.
    content.height = item.height && *item.height > 0 ? *item.height : defaultHeight(item.kind);
    if (item.kind == MediaKind::image) {
        content.kind = Kind::image;
        return content;
    }
    const auto& node = item.source.node;
    if (std::holds_alternative<MediaRef::Symbol>(node) || std::holds_alternative<MediaRef::Appearance>(node)) {
        content.kind = Kind::image;
        // A document, video or page whose source is a symbol or appearance pair is drawn as an
        // image, inset by 40.
        content.inset = 40;
        return content;
    }
    if (const auto* path = std::get_if<MediaRef::Path>(&node)) {
        content.path = path->path;
        switch (item.kind) {
        case MediaKind::markdown: content.kind = Kind::markdown; break;
        case MediaKind::video: content.kind = Kind::video; break;
        case MediaKind::pdf: content.kind = snapshot ? Kind::pdfThumbnail : Kind::pdf; break;
        // A web item given a path has no local view, so the path is cleared.
        default: content.kind = Kind::unavailable; content.path.clear(); break;
        }
        return content;
    }
    if (const auto* remote = std::get_if<MediaRef::Remote>(&node); remote && item.kind == MediaKind::web) {
        content.kind = Kind::web;
        content.url = remote->url.absoluteString();
        return content;
    }
    content.kind = Kind::unavailable;
    return content;
}

} // namespace tallowick
