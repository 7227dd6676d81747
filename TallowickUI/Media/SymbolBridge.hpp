#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

namespace tallowick {

// The symbol table for the QML views.
class SymbolBridge : public QObject {
    Q_OBJECT
public:
    explicit SymbolBridge(QObject* parent = nullptr);

    // The glyph of an SF Symbol name, empty for a name outside the table
    // (logged once at debug level).
    Q_INVOKABLE QString glyph(const QString& name) const;

    // What a screen reader says for an image choice (MediaImages): a
    // symbol's description, else `otherwise`.
    Q_INVOKABLE QString description(const QVariant& choice, const QString& otherwise) const;

    // "pulse", "bounce", "breathe", "wiggle", "rotate" or "" for an effect name.
    Q_INVOKABLE QString effect(const QString& name) const;
};

} // namespace tallowick
