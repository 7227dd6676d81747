/*
 * Checks MediaItemContent::choose, which decides how a media item is shown from its kind, the
 * shape of its source and whether a snapshot is being made. It also checks the inset and the
 * height chosen with it. The helpers build one source of each shape for the cases to combine.
 */
#include "TallowickUI/Media/MediaItemContent.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using Kind = MediaItemContent::Kind;

MediaRef symbol() { return MediaRef::symbol(SymbolSpec{"photo", std::nullopt, std::nullopt}); }
MediaRef path() { return MediaRef::path("/media/file"); }
MediaRef remote() { return MediaRef::remote(*URL::parse("https://media.example.com/x")); }
// A pair of two paths still counts as a pair, not as a path.
MediaRef pair() { return MediaRef::appearance(path(), path()); }
MediaRef inlineData() { return MediaRef::inlineData(Bytes{1, 2, 3}, std::string("png")); }

// The cases trace these rules. An image kind always gives an image. A symbol or an appearance pair
// given for any other kind stands in as an image with an inset of 40. Markdown, video and pdf need
// a local path and web needs a remote address; otherwise the item is unavailable. A pdf is shown
// live as pdf and in a snapshot as a thumbnail.
TEST(MediaItemContent, ChoosesByKindAndSourceShape) {
    struct Case {
        const char* name;
        MediaKind kind;
        MediaRef source;
        bool snapshot;
        Kind expected;
        double inset;
    } cases[] = {
        {"image of a symbol, no inset", MediaKind::image, symbol(), false, Kind::image, 0},
        {"image of a file", MediaKind::image, path(), false, Kind::image, 0},
        {"video standing in as a symbol, inset", MediaKind::video, symbol(), false, Kind::image, 40},
        {"pdf as a light/dark pair, inset", MediaKind::pdf, pair(), false, Kind::image, 40},
        {"markdown file", MediaKind::markdown, path(), false, Kind::markdown, 0},
        {"video file", MediaKind::video, path(), false, Kind::video, 0},
        {"pdf file live", MediaKind::pdf, path(), false, Kind::pdf, 0},
        {"pdf file in a snapshot", MediaKind::pdf, path(), true, Kind::pdfThumbnail, 0},
        {"web page", MediaKind::web, remote(), false, Kind::web, 0},
        {"web from a local path", MediaKind::web, path(), false, Kind::unavailable, 0},
        {"pdf from a remote address", MediaKind::pdf, remote(), false, Kind::unavailable, 0},
        {"markdown from a remote address", MediaKind::markdown, remote(), false, Kind::unavailable, 0},
        {"video from inline data", MediaKind::video, inlineData(), false, Kind::unavailable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MediaItemContent content = MediaItemContent::choose(MediaItem(c.kind, c.source), c.snapshot);
        EXPECT_EQ(content.kind, c.expected);
        EXPECT_EQ(content.inset, c.inset);
    }
}

// An explicit height wins over the kind's default. The defaults are 180 for an image, 320 for web
// and pdf, 240 for video and 200 for markdown.
TEST(MediaItemContent, HeightIsTheItemsOrTheKindsDefault) {
    EXPECT_EQ(MediaItemContent::choose(MediaItem(MediaKind::image, symbol()), false).height, 180);
    EXPECT_EQ(MediaItemContent::choose(MediaItem(MediaKind::image, symbol(), 90.0), false).height, 90);
    EXPECT_EQ(MediaItemContent::choose(MediaItem(MediaKind::web, remote()), false).height, 320);
    EXPECT_EQ(MediaItemContent::defaultHeight(MediaKind::pdf), 320);
    EXPECT_EQ(MediaItemContent::defaultHeight(MediaKind::video), 240);
    EXPECT_EQ(MediaItemContent::defaultHeight(MediaKind::markdown), 200);
}

} // namespace
} // namespace tallowick
