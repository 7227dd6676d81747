/*
 * Exposes the symbol table to QML: glyph text for a name, a spoken description for a choice map
 * made by MediaImageBridge, and the effect string for an effect name.
 */
#include "TallowickUI/Media/SymbolBridge.hpp"

#include "TallowickUI/Media/MediaImageBridge.hpp"
#include "TallowickUI/Media/SymbolTable.hpp"

#include <QLoggingCategory>
#include <QVariantMap>

namespace tallowick {
namespace {

Q_LOGGING_CATEGORY(symbolLog, "tallowick.ui.symbols", QtInfoMsg)

} // namespace

SymbolBridge::SymbolBridge(QObject* parent) : QObject(parent) {}

QString SymbolBridge::glyph(const QString& name) const {
    const std::string text = SymbolTable::glyphText(name.toStdString());
    // An empty name is not logged; every call with an unknown name logs again, and at debug level
    // this category shows nothing unless enabled.
    if (text.empty() && !name.isEmpty())
        qCDebug(symbolLog) << "No glyph for symbol" << name;
    return QString::fromStdString(text);
}

QString SymbolBridge::description(const QVariant& choice, const QString& otherwise) const {
    const QVariantMap map = choice.toMap();
    // A null or non-map choice converts to an empty map and falls through to otherwise.
    if (map.value(QStringLiteral("kind")).toString() == QLatin1String("symbol")) {
        const std::string text = SymbolTable::description(map.value(QStringLiteral("name")).toString().toStdString());
        if (!text.empty())
            return QString::fromStdString(text);
    }
    return otherwise;
}

QString SymbolBridge::effect(const QString& name) const {
    if (name.isEmpty())
        return {};
    return MediaImageBridge::effectName(SymbolTable::effect(name.toStdString()));
}

} // namespace tallowick
