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

QString kindName(MarkdownText::Block::Kind kind) {
    switch (kind) {
    case MarkdownText::Block::Kind::heading: return QStringLiteral("heading");
    case MarkdownText::Block::Kind::bullet: return QStringLiteral("bullet");
    case MarkdownText::Block::Kind::numbered: return QStringLiteral("numbered");
    case MarkdownText::Block::Kind::quote: return QStringLiteral("quote");
    case MarkdownText::Block::Kind::rule: return QStringLiteral("rule");
    case MarkdownText::Block::Kind::paragraph: return QStringLiteral("paragraph");
    }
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
        QVariantList items;
        for (const std::string& item : block.items)
            items.append(rich(item));
        map.insert(QStringLiteral("items"), items);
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
    const QUrl url(link, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    if (!restricted)
        return true;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

bool MarkdownBridge::openLink(const QString& link, bool restricted) const {
    if (!mayOpen(link, restricted))
        return false;
    return QDesktopServices::openUrl(QUrl(link, QUrl::StrictMode));
}

} // namespace tallowick
