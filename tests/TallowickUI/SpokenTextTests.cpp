// What a screen reader reads of administrator text and images: the links of
// a Markdown text apart from it, placed where the text item shows them, and
// the meaning of a symbol shown on its own.

#include "TallowickUI/Markdown/InlineMarkdown.hpp"
#include "TallowickUI/Markdown/MarkdownBridge.hpp"
#include "TallowickUI/Media/SymbolTable.hpp"

#include <gtest/gtest.h>

#include <QVariantMap>

namespace tallowick {
namespace {

TEST(InlineMarkdown, PlacesEachLinkInThePlainText) {
    struct Case {
        const char* label;
        const char* source;
        std::vector<InlineLink> links;
    };
    const Case cases[] = {
        {"no link", "plain **bold** text", {}},
        {"one link after markup", "See **the** [guide](https://e.com/g).",
         {{"guide", "https://e.com/g", 8, 13}}},
        {"a link's own emphasis stays in its text", "[*very* good](https://e.com)", {{"very good", "https://e.com", 0, 9}}},
        {"two links, an autolink among them", "[a](https://a.com) and <https://b.com>",
         {{"a", "https://a.com", 0, 1}, {"https://b.com", "https://b.com", 6, 19}}},
        {"line breaks count as one character", "first\n[second](https://s.com)", {{"second", "https://s.com", 6, 12}}},
    };
    for (const Case& c : cases) {
        const auto spans = InlineMarkdown::read(c.source);
        ASSERT_TRUE(spans) << c.label;
        const std::vector<InlineLink> links = InlineMarkdown::linksOf(*spans);
        EXPECT_EQ(links, c.links) << c.label;
        const std::string plain = InlineMarkdown::toPlain(*spans);
        for (const InlineLink& link : links)
            EXPECT_EQ(plain.substr(link.start, link.end - link.start), link.text) << c.label;
    }
}

// Text items count in UTF-16 units: a link after letters beyond ASCII (and
// beyond the first plane) stands where the item draws it.
TEST(MarkdownBridge, SpeaksEachBlockWithItsLinksInUtf16Offsets) {
    const MarkdownBridge bridge;
    const QVariantList blocks = bridge.blocks(QString::fromUtf8("# Grüße 👋\nÜber [die Seite](https://e.com/ü) lesen\n\n- eins\n- [zwei](https://z.com)"));
    ASSERT_EQ(blocks.size(), 3);
    const QVariantMap heading = blocks[0].toMap().value(QStringLiteral("spoken")).toMap();
    EXPECT_EQ(heading.value(QStringLiteral("plain")).toString(), QString::fromUtf8("Grüße 👋"));
    const QVariantMap paragraph = blocks[1].toMap().value(QStringLiteral("spoken")).toMap();
    const QString plain = paragraph.value(QStringLiteral("plain")).toString();
    EXPECT_EQ(plain, QString::fromUtf8("Über die Seite lesen"));
    const QVariantList links = paragraph.value(QStringLiteral("links")).toList();
    ASSERT_EQ(links.size(), 1);
    const QVariantMap link = links[0].toMap();
    EXPECT_EQ(link.value(QStringLiteral("url")).toString(), QString::fromUtf8("https://e.com/ü"));
    const int start = link.value(QStringLiteral("start")).toInt();
    const int end = link.value(QStringLiteral("end")).toInt();
    EXPECT_EQ(plain.mid(start, end - start), QStringLiteral("die Seite"));
    const QVariantList items = blocks[2].toMap().value(QStringLiteral("spokenItems")).toList();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toMap().value(QStringLiteral("plain")).toString(), QStringLiteral("eins"));
    EXPECT_EQ(items[1].toMap().value(QStringLiteral("links")).toList().size(), 1);
}

TEST(SymbolTable, DescribesASymbolByWhatItMeans) {
    const std::pair<const char*, const char*> cases[] = {
        {"info.circle", "Information"},
        {"exclamationmark.triangle.fill", "Warning"},
        {"xmark.circle", "Error"},
        {"questionmark.circle", "Question"},
        // Others read the words of their glyph.
        {"wrench", "Build"},
        {"antenna.radiowaves.left.and.right", "Settings input antenna"},
        // Outside the table: nothing to say.
        {"no.such.symbol", ""},
    };
    for (const auto& [name, description] : cases)
        EXPECT_EQ(SymbolTable::description(name), description) << name;
}

} // namespace
} // namespace tallowick
