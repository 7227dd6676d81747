#pragma once

// What a media item of a dialog shows, decided from its kind and the shape of
// its source before any view exists: an image (a symbol or picture, inset
// when it stands in for a document), a Markdown file, a video, a PDF (live,
// or its first page in a snapshot), a web page, or the "Content unavailable"
// label. Also the height of the item's box.

#include "TallowickKit/Model/MediaItem.hpp"

#include <string>

namespace tallowick {

struct MediaItemContent {
    enum class Kind { image, markdown, video, pdf, pdfThumbnail, web, unavailable };

    Kind kind = Kind::unavailable;
    // image: drawn by MediaImage; inset by 40 on every side when it stands
    // in for a document, video or page.
    double inset = 0;
    // markdown, video, pdf, pdfThumbnail: the local file.
    std::string path;
    // web: the remote address.
    std::string url;
    // The height of the item's box, in points.
    double height = 0;

    bool operator==(const MediaItemContent&) const = default;

    static MediaItemContent choose(const MediaItem& item, bool snapshot);
    static double defaultHeight(MediaKind kind);
    static std::string_view kindName(Kind kind);
};

} // namespace tallowick
