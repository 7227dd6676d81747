#pragma once

// Markdown for the QML views: the blocks of a text with their inline parts
// already written as escaped rich text, plain text for tooltips, and the one
// place where an activated link is opened.

#include <QObject>
#include <QString>
#include <QVariantList>

namespace tallowick {

class MarkdownBridge : public QObject {
    Q_OBJECT
public:
    explicit MarkdownBridge(QObject* parent = nullptr);

    // One map per block: "kind" ("heading", "bullet", "numbered", "quote",
    // "rule", "paragraph"), "level", "html" (heading, quote, paragraph) and
    // "items" (a list of rich texts for lists), with what a screen reader
    // reads of them: "spoken" and "spokenItems", each { plain, links: [{
    // text, url, start, end }] } (offsets in the plain text).
    Q_INVOKABLE QVariantList blocks(const QString& source) const;

    // Inline Markdown reduced to plain text.
    Q_INVOKABLE QString plain(const QString& text) const;

    // Inline Markdown as escaped rich text.
    Q_INVOKABLE QString richText(const QString& text) const;

    // Whether a link may be opened. Restricted text (from a sender that is
    // not trusted) may only open web and mail links.
    Q_INVOKABLE static bool mayOpen(const QString& link, bool restricted);

    // Hands the link to the desktop's default handler when it may be opened.
    Q_INVOKABLE bool openLink(const QString& link, bool restricted) const;
};

} // namespace tallowick
