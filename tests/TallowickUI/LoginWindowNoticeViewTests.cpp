/*
 * Renders LoginWindowNoticeView inside a QML host that places the card 30 from each edge and gives
 * it a mock model whose title, message and icon come from the host's properties, then checks
 * sizes, positions, colours and contrast on the grabbed image. The first test draws the full card
 * in light and dark; the second drops the icon and message, then uses a long message, to show that
 * the card keeps its width and grows only in height.
 */
#include "ViewRendering.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using testing::ViewRender;

// The notice as the snapshot draws it: the card with 30 of space around it,
// over a stand-in for the dialog model's fixed parts.
const QByteArray noticeViewHost = R"qml(
import QtQuick
import Tallowick.UI

Rectangle {
    id: top
    required property ViewEnvironment env
    property string title
    property string message
    property var icon: null
    width: notice.width + 60
    implicitHeight: notice.implicitHeight + 60
    color: env.windowBackground
    QtObject {
        id: mock
        property string title: top.title
        property string message: top.message
        function noticeIcon(dark) { return top.icon }
    }
    LoginWindowNoticeView {
        id: notice
        objectName: "notice"
        x: 30
        y: 30
        env: top.env
        model: mock
    }
}
)qml";

// The mock's noticeIcon returns this for both appearances; its orange is the colour the first test
// looks for inside the icon's square.
const QVariantMap symbolIcon{{"kind", "symbol"}, {"name", "lock.fill"}, {"hasColor", true}, {"color", "#FF9500"}};

TEST(LoginWindowNoticeView, RendersTheCardInLightAndDark) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        ViewEnvironment env;
        env.setDark(dark);
        ViewRender render;
        ASSERT_TRUE(render.loadSource(noticeViewHost,
                                      {{"env", QVariant::fromValue(&env)},
                                       {"title", "Scheduled maintenance tonight"},
                                       {"message", "This Mac restarts at **22:00**.\n- Save your work\n- Leave it on power"},
                                       {"icon", symbolIcon}}))
            << render.errors().toStdString();
        const QImage image = render.grab(dark ? "notice-dark" : "notice-light");
        // The card's 440 width plus 30 of margin on each side gives 500.
        EXPECT_EQ(image.width(), 500);
        QQuickItem* notice = render.find("notice");
        EXPECT_EQ(notice->width(), 440);
        // The icon is 40 square at 18 from the card's corner, in its own colour.
        QQuickItem* icon = render.find("icon");
        ASSERT_TRUE(icon && icon->isVisible());
        EXPECT_EQ(icon->width(), 40);
        EXPECT_EQ(icon->mapToItem(notice, QPointF(0, 0)), QPointF(18, 18));
        // In image coordinates the icon starts at 30 of margin plus 18 of card padding, 48 on each
        // axis, so the 40 square from (48, 48) is exactly the icon.
        EXPECT_TRUE(testing::containsColor(image, QRect(48, 48, 40, 40), QColor(0xFF, 0x95, 0x00), 30));
        // The card is drawn in the glass colour, inside the window background.
        EXPECT_EQ(image.pixelColor(5, 5), env.windowBackground());
        // The rows from 45 to 40 above the image bottom lie 10 to 15 inside the card's bottom edge
        // at 30 above it, and x 40 is 10 inside its left edge: card padding below the text.
        EXPECT_TRUE(testing::containsColor(image, QRect(40, image.height() - 45, 10, 5), env.glass(), 12));
        // Title and message read at least 4.5:1 on the card, measured on the drawn glyphs.
        const QColor card = image.pixelColor(testing::sceneRect(*notice).left() + 6, image.height() - 40);
        for (const char* name : {"title", "message"}) {
            const double ratio = testing::measuredContrast(image, testing::sceneRect(*render.find(name)), card);
            std::printf("%s notice %s contrast %.2f\n", dark ? "dark" : "light", name, ratio);
            EXPECT_GE(ratio, 4.5) << name;
        }
    }
}

TEST(LoginWindowNoticeView, LeavesOutMissingPartsAndGrowsOnlyInHeight) {
    ViewEnvironment env;
    ViewRender shortRender;
    ASSERT_TRUE(shortRender.loadSource(noticeViewHost, {{"env", QVariant::fromValue(&env)}, {"title", "Short"}}))
        << shortRender.errors().toStdString();
    shortRender.grab("notice-title-only");
    // Without an icon the text starts at the card's padding.
    EXPECT_FALSE(shortRender.find("icon")->isVisible());
    // Without an icon the title's origin is the 18 padding on both axes, the same offset the icon
    // takes when it is shown.
    EXPECT_EQ(shortRender.find("title")->mapToItem(shortRender.find("notice"), QPointF(0, 0)), QPointF(18, 18));
    EXPECT_FALSE(shortRender.find("message")->isVisible());

    QString longMessage;
    for (int i = 0; i < 30; ++i)
        longMessage += QStringLiteral("A long message that keeps going. ");
    ViewRender longRender;
    ASSERT_TRUE(longRender.loadSource(noticeViewHost, {{"env", QVariant::fromValue(&env)},
                                                  {"title", "Long"},
                                                  {"message", longMessage},
                                                  {"icon", symbolIcon}}));
    const QImage image = longRender.grab("notice-long");
    EXPECT_EQ(longRender.find("notice")->width(), 440);
    EXPECT_EQ(image.width(), 500);
    // The long message wraps within the fixed 440 width, so the card grows by more than the 60 a
    // second margin pair would add.
    EXPECT_GT(longRender.find("notice")->height(), shortRender.find("notice")->height() + 60);
}

} // namespace
} // namespace tallowick
