/*
 * Converts MediaItem records to and from document values and hashes them. readMediaItem reads Kind
 * and Source unconditionally, takes the other keys listed in mediaItemKeys only when present, and
 * defaults Autoplay and Loop to false; writeMediaItem writes the same keys back, and the hash
 * folds the fields in declaration order.
 */
#include "TallowickKit/Model/MediaItem.hpp"

#include "TallowickKit/Model/HashCombine.hpp"

namespace tallowick {

std::string_view rawValue(MediaKind kind)
{
    switch (kind) {
    case MediaKind::image: return "image";
    case MediaKind::pdf: return "pdf";
    case MediaKind::video: return "video";
    case MediaKind::web: return "web";
    case MediaKind::markdown: return "markdown";
    }
    // Reached only for a value outside the enumerators, such as a cast integer; it then gives the
    // first kind's text.
    return "image";
}

std::optional<MediaKind> mediaKindFromRawValue(std::string_view text)
{
    return exactRawValue(allMediaKinds, text);
}

MediaItem::MediaItem(MediaKind kind, MediaRef source, std::optional<double> height, bool autoplay, bool loop,
                     std::optional<LocalizedText> caption)
    : kind(kind), source(std::move(source)), height(height), autoplay(autoplay), loop(loop), caption(std::move(caption))
{
}

constexpr std::string_view mediaItemKeyNames[] = {"Kind", "Source", "Height", "Autoplay", "Loop", "Caption"};
constinit const RecordKeys mediaItemKeys{"MediaItem", mediaItemKeyNames};

MediaItem readMediaItem(const Reader& reader)
{
    KeyedReader in = reader.keyed(mediaItemKeys);
    // The kind must equal one raw text exactly, case included, so "Video" does not read as video.
    MediaKind kind = in.read("Kind", [](const Reader& value) { return readExactRawValue(value, allMediaKinds, "media kind"); });
    MediaRef source = in.read("Source", readMediaRef);
    std::optional<double> height = in.numberIfPresent("Height");
    bool autoplay = in.booleanIfPresent("Autoplay").value_or(false);
    bool loop = in.booleanIfPresent("Loop").value_or(false);
    std::optional<LocalizedText> caption = in.readIfPresent("Caption", readLocalizedText);
    return MediaItem(kind, std::move(source), height, autoplay, loop, std::move(caption));
}

Value writeMediaItem(const MediaItem& item)
{
    KeyedWriter out;
    out.set("Kind", Value(rawValue(item.kind)));
    out.set("Source", writeMediaRef(item.source));
    out.setIfPresent("Height", item.height);
    // Autoplay and Loop are always written, even when false, while Height and Caption appear only
    // when set.
    out.set("Autoplay", item.autoplay);
    out.set("Loop", item.loop);
    out.setIfPresent("Caption", item.caption, writeLocalizedText);
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::MediaItem>::operator()(const tallowick::MediaItem& m) const noexcept
{
    return tallowick::hashing::of(m.kind, m.source, m.height, m.autoplay, m.loop, m.caption);
}
