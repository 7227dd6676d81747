#pragma once

// Image choices as the QML view MediaImage.qml reads them:
// { kind: "file" | "symbol" | "placeholder", path, animated, name, hasColor,
//   color, effect }.

#include "TallowickUI/Media/MediaImages.hpp"

#include <QVariant>
#include <QVariantMap>

#include <optional>

namespace tallowick {

class MediaImageBridge {
public:
    static QVariantMap toMap(const ImageChoice& choice);

    // The choice for an optional reference; null when there is none, so a
    // view can leave the image out without a gap.
    static QVariant choose(const std::optional<MediaRef>& ref, bool dark);

    static QString effectName(SymbolEffect effect);
};

} // namespace tallowick
