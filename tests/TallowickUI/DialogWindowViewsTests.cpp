// The views the presenter puts into its windows, laid out at the sizes of
// real screens and windows: the full-screen backdrop with its card, and the
// content of a normal window with its close button.

#include "DialogGallery.hpp"
#include "ViewRendering.hpp"

#include "TallowickUI/Model/DialogViewModel.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using testing::ViewRender;
using testing::dialogGallery;
using testing::galleryDialog;

const std::vector<std::string> englishOnly{"en"};

Dialog longFullscreenDialog() {
    Dialog dialog = galleryDialog("long");
    dialog.style = DialogStyle::fullscreen;
    dialog.icon = MediaRef::symbol(SymbolSpec{"exclamationmark.triangle.fill", std::nullopt, std::nullopt});
    return dialog;
}

QRect box(const ViewRender& render, const char* name) {
    QQuickItem* item = render.find(QString::fromLatin1(name));
    return item ? testing::sceneRect(*item) : QRect();
}

// On a screen shorter than the card's 820, the card stays inside the screen
// with room around it and its message scrolls, so the buttons are always on
// screen; on a tall screen it keeps the 820 cap.
TEST(FullscreenBackdrop, TheCardStaysInsideTheScreen) {
    testing::ensureGuiApplication();
    struct Case {
        const char* name;
        QSize screen;
        bool dark;
        int cardHeight;  // 0: less than the screen, with a margin
    } cases[] = {
        {"1280x768-light", {1280, 768}, false, 0},
        {"1280x800-dark", {1280, 800}, true, 0},
        // Room for all of it: the card keeps its own cap.
        {"800x1000-light", {800, 1000}, false, 820},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewEnvironment env;
        env.setDark(c.dark);
        env.setReduceMotion(true);
        env.setAccentColor(ColorSpec{"#0A7AFF", std::string("#0A84FF")});
        DialogViewModel model(longFullscreenDialog(), *dialogGallery().branding, englishOnly);
        ViewRender render;
        ASSERT_TRUE(render.load(QStringLiteral("FullscreenBackdrop"),
                                {{"env", QVariant::fromValue(&env)},
                                 {"model", QVariant::fromValue(&model)},
                                 {"showsDialog", true}},
                                c.screen.width()))
            << render.errors().toStdString();
        render.item()->setHeight(c.screen.height());
        render.grab(QStringLiteral("fullscreen-card-") + c.name);
        const QRect card = box(render, "card");
        const QRect buttons = box(render, "buttons");
        ASSERT_FALSE(card.isEmpty());
        EXPECT_EQ(card.width(), 760);
        if (c.cardHeight > 0) {
            EXPECT_EQ(card.height(), c.cardHeight);
        } else {
            EXPECT_GE(card.top(), 24) << "card from " << card.top() << " to " << card.bottom();
            EXPECT_LE(card.bottom(), c.screen.height() - 1 - 24) << "card from " << card.top() << " to "
                                                                << card.bottom();
        }
        // Centred, and the buttons inside it with the footer's padding.
        EXPECT_NEAR(card.center().y(), c.screen.height() / 2.0, 1);
        EXPECT_GE(buttons.top(), card.top());
        EXPECT_LE(buttons.bottom(), card.bottom() - 16 + 1);
        // The message scrolls in what is left.
        QQuickItem* scroller = render.find(QStringLiteral("scroller"));
        ASSERT_TRUE(scroller);
        EXPECT_GT(scroller->property("contentHeight").toReal(), scroller->height());
    }
}

// The close button of a window that may be closed keeps clear of the
// organisation's logo in the header's corner.
TEST(DialogWindowContent, TheCloseButtonKeepsClearOfTheLogo) {
    testing::ensureGuiApplication();
    ViewEnvironment env;
    env.setReduceMotion(true);
    DialogViewModel model(galleryDialog("actions"), *dialogGallery().branding, englishOnly);
    ViewRender render;
    ASSERT_TRUE(render.load(QStringLiteral("DialogWindowContent"),
                            {{"env", QVariant::fromValue(&env)},
                             {"model", QVariant::fromValue(&model)},
                             {"closable", true}}))
        << render.errors().toStdString();
    render.grab(QStringLiteral("window-close-button"));
    const QRect close = box(render, "closeButton");
    const QRect logo = box(render, "logo");
    ASSERT_FALSE(close.isEmpty());
    ASSERT_FALSE(logo.isEmpty());
    // Apart by at least 6 across or down.
    const int across = logo.left() > close.right() ? logo.left() - close.right() - 1 : close.left() - logo.right() - 1;
    const int down = logo.top() - close.bottom() - 1;
    EXPECT_GE(std::max(across, down), 6) << "close " << close.left() << "," << close.top() << " " << close.width()
                                         << "x" << close.height() << "; logo " << logo.left() << ","
                                         << logo.top() << " " << logo.width() << "x" << logo.height();
    // In the window's top corner.
    EXPECT_LE(close.top(), 12);
    EXPECT_GE(close.right(), render.item()->width() - 1 - 12);
}

} // namespace
} // namespace tallowick
