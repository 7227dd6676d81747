#pragma once

// One element shown in a dialog's body, in list order.
//
//   {"Kind": "video", "Source": "https://media.example/intro.mp4", "Autoplay": true}

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/LocalizedText.hpp"
#include "TallowickKit/Model/MediaRef.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace tallowick {

enum class MediaKind { image, pdf, video, web, markdown };

inline constexpr std::array<MediaKind, 5> allMediaKinds = {MediaKind::image, MediaKind::pdf, MediaKind::video,
                                                           MediaKind::web, MediaKind::markdown};

std::string_view rawValue(MediaKind kind);
// Exactly one of the raw texts (case included), or none.
std::optional<MediaKind> mediaKindFromRawValue(std::string_view text);

struct MediaItem {
    MediaKind kind;
    MediaRef source;
    std::optional<double> height;  // display height
    bool autoplay = false;         // video only
    bool loop = false;             // video only
    std::optional<LocalizedText> caption;

    MediaItem(MediaKind kind, MediaRef source, std::optional<double> height = std::nullopt, bool autoplay = false,
              bool loop = false, std::optional<LocalizedText> caption = std::nullopt);

    bool operator==(const MediaItem&) const = default;
};

// The document keys readMediaItem reads.
extern const RecordKeys mediaItemKeys;
MediaItem readMediaItem(const Reader& in);
Value writeMediaItem(const MediaItem& item);

}  // namespace tallowick

template <>
struct std::hash<tallowick::MediaItem> {
    std::size_t operator()(const tallowick::MediaItem& item) const noexcept;
};
