/*
 * Turns administrator Markdown into the maps and strings the QML views read, and decides which
 * links may be opened. blocks parses the source with MarkdownText, then writes each block's text
 * and each list item twice: as rich text through InlineMarkdown::richTextOf, and as what a screen
 * reader reads, through spoken. plain and richText apply the same conversions to one inline text.
 * openLink consults mayOpen before anything reaches the desktop's handler.
 */
#include "TallowickUI/Markdown/MarkdownBridge.hpp"

#include "TallowickUI/Markdown/BannerText.hpp"
#include "TallowickUI/Markdown/InlineMarkdown.hpp"
#include "TallowickUI/Markdown/MarkdownText.hpp"

#include <QDesktopServices>
#include <QUrl>
#include <QVariantMap>

namespace tallowick {
namespace {

QString rich(const std::string& text) {
    return QString::fromStdString(InlineMarkdown::richTextOf(text));
}

// Takes an explicit length, so a view that is not null-terminated or that holds zero bytes
// converts correctly.
QString utf16(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What a screen reader reads of one block text: its plain text, and its
// links with where they stand in it (in UTF-16 units, as text items count).
QVariantMap spoken(const std::string& text) {
    QVariantMap out;
    out.insert(QStringLiteral("plain"), QString::fromStdString(BannerText::plain(text)));
    QVariantList links;
    // When the text does not read as inline Markdown, links stays an empty list while plain is
    // still filled.
    if (const auto spans = InlineMarkdown::read(text)) {
        const std::string plain = InlineMarkdown::toPlain(*spans);
        for (const InlineLink& link : InlineMarkdown::linksOf(*spans)) {
            // link.start is a byte offset into toPlain's text, so converting the bytes before it
            // gives the offset in UTF-16 units; e.g. plain "é x" with link "x" at byte 3: the
            // prefix "é " is two UTF-16 units, so start is 2 and end is 3.
            const qsizetype start = utf16(std::string_view(plain).substr(0, link.start)).size();
            QVariantMap entry;
            entry.insert(QStringLiteral("text"), utf16(link.text));
            entry.insert(QStringLiteral("url"), utf16(link.url));
            entry.insert(QStringLiteral("start"), start);
            entry.insert(QStringLiteral("end"), start + utf16(link.text).size());
            links.append(entry);
        }
    }
    out.insert(QStringLiteral("links"), links);
    return out;
}

QString kindName(MarkdownText::Block::Kind kind) {
    switch (kind) {
    case MarkdownText::Block::Kind::heading: return QStringLiteral("heading");
    case MarkdownText::Block::Kind::bullet: return QStringLiteral("bullet");
    case MarkdownText::Block::Kind::numbered: return QStringLiteral("numbered");
    case MarkdownText::Block::Kind::quote: return QStringLiteral("quote");
    case MarkdownText::Block::Kind::rule: return QStringLiteral("rule");
    case MarkdownText::Block::Kind::paragraph: return QStringLiteral("paragraph");
    }
    // Reached only for a value outside the enumerators, which then draws as a paragraph.
    return QStringLiteral("paragraph");
}

} // namespace

MarkdownBridge::MarkdownBridge(QObject* parent) : QObject(parent) {}

QVariantList MarkdownBridge::blocks(const QString& source) const {
    QVariantList out;
    for (const MarkdownText::Block& block : MarkdownText::parse(source.toStdString())) {
        QVariantMap map;
        map.insert(QStringLiteral("kind"), kindName(block.kind));
        map.insert(QStringLiteral("level"), block.level);
        map.insert(QStringLiteral("html"), rich(block.text));
        map.insert(QStringLiteral("spoken"), spoken(block.text));
        QVariantList items;
        QVariantList spokenItems;
        for (const std::string& item : block.items) {
            items.append(rich(item));
            spokenItems.append(spoken(item));
        }
        map.insert(QStringLiteral("items"), items);
        map.insert(QStringLiteral("spokenItems"), spokenItems);
        out.append(map);
    }
    return out;
}

QString MarkdownBridge::plain(const QString& text) const {
    return QString::fromStdString(BannerText::plain(text.toStdString()));
}

QString MarkdownBridge::richText(const QString& text) const {
    return rich(text.toStdString());
}

bool MarkdownBridge::mayOpen(const QString& link, bool restricted) {
    // Strict parsing rejects malformed links, and a link with no scheme (relative or bare) is
    // never opened, restricted or not.
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    if (!restricted)
        return true;
    // Lowered before comparing, so any letter case of http, https or mailto passes.
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

bool MarkdownBridge::openLink(const QString& link, bool restricted) const {
    if (!mayOpen(link, restricted))
        return false;
    // The link is parsed again in the same strict mode, so the URL opened is the one mayOpen
    // accepted.
    return QDesktopServices::openUrl(QUrl(link, QUrl::StrictMode));
}

} // namespace tallowick
