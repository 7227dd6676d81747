/*
 * Turns an image choice into the map QML reads, with keys that depend on the kind. An absent
 * reference reaches QML as null instead of a map. effectName gives the effect strings used both
 * here and by SymbolBridge.
 */
#include "TallowickUI/Media/MediaImageBridge.hpp"

#include <QColor>

namespace tallowick {

QVariantMap MediaImageBridge::toMap(const ImageChoice& choice) {
    QVariantMap map;
    switch (choice.kind) {
    case ImageChoice::Kind::file:
        map.insert(QStringLiteral("kind"), QStringLiteral("file"));
        map.insert(QStringLiteral("path"), QString::fromStdString(choice.path));
        map.insert(QStringLiteral("animated"), choice.animated);
        break;
    case ImageChoice::Kind::symbol:
        map.insert(QStringLiteral("kind"), QStringLiteral("symbol"));
        map.insert(QStringLiteral("name"), QString::fromStdString(choice.symbol));
        // hasColor is set for every symbol, so a view can test it rather than checking whether
        // color exists.
        map.insert(QStringLiteral("hasColor"), choice.color.has_value());
        if (choice.color) {
            const auto& [red, green, blue, alpha] = *choice.color;
            // The four doubles in 0...1 become the components of a floating-point QColor.
            map.insert(QStringLiteral("color"), QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green),
                                                                 static_cast<float>(blue), static_cast<float>(alpha)));
        }
        map.insert(QStringLiteral("effect"), effectName(choice.effect));
        break;
    case ImageChoice::Kind::placeholder:
        map.insert(QStringLiteral("kind"), QStringLiteral("placeholder"));
        break;
    }
    return map;
}

QVariant MediaImageBridge::choose(const std::optional<MediaRef>& ref, bool dark) {
    if (!ref)
        return QVariant::fromValue(nullptr);
    return toMap(MediaImages::choose(*ref, dark));
}

QString MediaImageBridge::effectName(SymbolEffect effect) {
    switch (effect) {
    // none maps to an empty string, which is the effect value a view gets for a symbol without an
    // effect.
    case SymbolEffect::none: return {};
    case SymbolEffect::pulse: return QStringLiteral("pulse");
    case SymbolEffect::bounce: return QStringLiteral("bounce");
    case SymbolEffect::breathe: return QStringLiteral("breathe");
    case SymbolEffect::wiggle: return QStringLiteral("wiggle");
    case SymbolEffect::rotate: return QStringLiteral("rotate");
    }
    // Reached only for a value outside the listed enumerators.
    return {};
}

} // namespace tallowick
