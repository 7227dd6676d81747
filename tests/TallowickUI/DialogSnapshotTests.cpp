#include "DialogGallery.hpp"
#include "ViewRendering.hpp"

#include "TallowickUI/Model/DialogViewModel.hpp"
#include "TallowickUI/Snapshot/DialogSnapshot.hpp"

#include <gtest/gtest.h>

#include <QFile>

namespace tallowick {
namespace {

using testing::ViewRender;
using testing::dialogGallery;
using testing::galleryDialog;

const std::vector<std::string> english{"en"};

QImage snapshot(const Dialog& dialog, bool dark, const std::vector<std::string>& languages = english,
                bool showValidation = false, const std::optional<Branding>& branding = std::nullopt) {
    testing::ensureGuiApplication();
    const auto png = DialogSnapshot::png(dialog, branding ? *branding : *dialogGallery().branding, dark, languages,
                                         showValidation);
    if (!png)
        return {};
    return QImage::fromData(*png, "PNG");
}

void keep(const QByteArray& png, const QString& name) {
    QFile file(ViewRender::renderFolder() + QStringLiteral("/snapshot-") + name + QStringLiteral(".png"));
    if (file.open(QIODevice::WriteOnly))
        file.write(png);
}

// Every dialog of the gallery in both appearances, kept for people to look
// at; the width follows the style and size, the height the content up to
// the style's maximum.
TEST(DialogSnapshot, SizesFollowTheStyleAndTheDialogsSize) {
    testing::ensureGuiApplication();
    struct Case {
        const char* id;
        int width;
        int maxHeight;
    } cases[] = {
        {"update", 560, 720}, {"order", 420, 720},   {"fields", 560, 720}, {"media", 760, 720},
        {"long", 560, 720},   {"final", 760, 820},   {"banner", 560, 720}, {"notice", 500, 10000},
        {"plain", 420, 720},
    };
    for (const Case& c : cases) {
        for (const bool dark : {false, true}) {
            SCOPED_TRACE(std::string(c.id) + (dark ? " dark" : " light"));
            const auto png = DialogSnapshot::png(galleryDialog(c.id), *dialogGallery().branding, dark, english, false);
            ASSERT_TRUE(png.has_value());
            keep(*png, QString::fromLatin1(c.id) + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")));
            const QImage image = QImage::fromData(*png, "PNG");
            EXPECT_EQ(image.width(), c.width);
            EXPECT_LE(image.height(), c.maxHeight);
            EXPECT_GT(image.height(), 60);
        }
    }
    // A long message makes the dialog exactly as tall as allowed; a short
    // one leaves it as tall as its content.
    EXPECT_EQ(snapshot(galleryDialog("long"), false).height(), 720);
    EXPECT_LT(snapshot(galleryDialog("plain"), false).height(), 300);
}

TEST(DialogSnapshot, TwoRunsGiveTheSameBytes) {
    testing::ensureGuiApplication();
    for (const char* id : {"update", "media", "notice"}) {
        SCOPED_TRACE(id);
        const auto first = DialogSnapshot::png(galleryDialog(id), *dialogGallery().branding, false, english, false);
        const auto second = DialogSnapshot::png(galleryDialog(id), *dialogGallery().branding, false, english, false);
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(*first == *second);
    }
}

// The view as the snapshot lays it out, for looking at its parts.
struct LaidOut {
    ViewEnvironment env;
    std::unique_ptr<DialogViewModel> model;
    ViewRender render;
    QImage image;

    LaidOut(const Dialog& dialog, bool dark, const Branding& branding, std::vector<std::string> languages = english) {
        env.setDark(dark);
        env.setReduceMotion(true);
        env.setSnapshot(true);
        env.setAccentColor(branding.accentColor ? branding.accentColor : DialogSnapshot::defaultAccent());
        model = std::make_unique<DialogViewModel>(dialog, branding, std::move(languages));
        EXPECT_TRUE(render.load(QStringLiteral("SnapshotContent"),
                                {{"env", QVariant::fromValue(&env)}, {"model", QVariant::fromValue(model.get())}}))
            << render.errors().toStdString();
        image = render.grab();
    }

    QRectF box(const QString& name) const {
        QQuickItem* item = render.find(name);
        if (!item)
            return {};
        return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    }
};

TEST(DialogSnapshot, ButtonsRunFromCancelToPrimaryAndOnlyTheFirstPrimaryIsFilled) {
    testing::ensureGuiApplication();
    LaidOut view(galleryDialog("order"), false, *dialogGallery().branding);
    const QRectF close = view.box("button-close"), remove = view.box("button-remove"),
                 later = view.box("button-later"), install = view.box("button-install");
    ASSERT_FALSE(close.isEmpty());
    ASSERT_FALSE(install.isEmpty());
    EXPECT_LT(close.right(), remove.left());
    EXPECT_LT(remove.right(), later.left());
    EXPECT_LT(later.right(), install.left());
    // The primary button stands at the trailing edge, inside the footer's padding.
    EXPECT_NEAR(install.right(), 420 - 24, 1);
    // Filled with the accent; the others are not.
    EXPECT_EQ(testing::pixelName(view.image, static_cast<int>(install.left()) + 4, static_cast<int>(install.center().y())),
              "#0a7aff");
    EXPECT_NE(testing::pixelName(view.image, static_cast<int>(later.left()) + 4, static_cast<int>(later.center().y())),
              "#0a7aff");
}

TEST(DialogSnapshot, TheAccentFollowsTheBrandingAndTheAppearance) {
    testing::ensureGuiApplication();
    Branding red = *dialogGallery().branding;
    red.accentColor = ColorSpec{"FF0000", std::string("00FF00")};
    Branding unparsable = *dialogGallery().branding;
    unparsable.accentColor = ColorSpec{"F0000", std::nullopt};
    struct Case {
        const char* name;
        Branding branding;
        bool dark;
        const char* fill;
    } cases[] = {
        {"default light", *dialogGallery().branding, false, "#0a7aff"},
        {"default dark", *dialogGallery().branding, true, "#0a84ff"},
        {"branded light", red, false, "#ff0000"},
        {"branded dark", red, true, "#00ff00"},
        {"five digits", unparsable, false, "#0a7aff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaidOut view(galleryDialog("order"), c.dark, c.branding);
        const QRectF install = view.box("button-install");
        EXPECT_EQ(testing::pixelName(view.image, static_cast<int>(install.left()) + 4,
                                     static_cast<int>(install.center().y())),
                  c.fill);
    }
}

TEST(DialogSnapshot, AWindowWithoutButtonsGetsOKAndABannerNone) {
    testing::ensureGuiApplication();
    LaidOut window(galleryDialog("plain"), false, *dialogGallery().branding);
    EXPECT_FALSE(window.box("button-ok").isEmpty());
    EXPECT_TRUE(window.render.texts().contains("OK"));
    LaidOut banner(galleryDialog("banner"), false, *dialogGallery().branding);
    EXPECT_TRUE(banner.box("button-ok").isEmpty());
}

TEST(DialogSnapshot, ValidationMessagesShowOnlyWhenAskedFor) {
    testing::ensureGuiApplication();
    const Dialog& dialog = galleryDialog("fields");
    const QImage plain = snapshot(dialog, false);
    const QImage validated = snapshot(dialog, false, english, true);
    ASSERT_FALSE(plain.isNull());
    // The messages take room under their fields.
    EXPECT_GT(validated.height(), plain.height());

    ViewEnvironment env;
    DialogViewModel model(dialog, *dialogGallery().branding, english);
    model.validate();
    EXPECT_EQ(model.errors().value("name").toString(), "Required");
}

TEST(DialogSnapshot, TextsFollowTheLanguagesGiven) {
    testing::ensureGuiApplication();
    LaidOut german(galleryDialog("update"), false, *dialogGallery().branding, {"de"});
    const QStringList texts = german.render.texts();
    EXPECT_TRUE(texts.contains("Ein Systemupdate ist bereit")) << texts.join(" | ").toStdString();
    EXPECT_TRUE(texts.contains("Jetzt aktualisieren"));
    EXPECT_TRUE(texts.contains("Fragen? Wenden Sie sich an den IT-Service."));
    const auto png = DialogSnapshot::png(galleryDialog("update"), *dialogGallery().branding, false,
                                         std::vector<std::string>{"de"}, false);
    ASSERT_TRUE(png.has_value());
    keep(*png, QStringLiteral("update-de"));
}

TEST(DialogSnapshot, ABrandingWithoutAccentGetsTheDefaultOne) {
    EXPECT_EQ(DialogSnapshot::defaultAccent().light, "#0A7AFF");
    EXPECT_EQ(DialogSnapshot::defaultAccent().dark, std::optional<std::string>("#0A84FF"));
}

} // namespace
} // namespace tallowick
