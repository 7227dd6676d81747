/*
 * Renders the gallery dialogs, and a few decoded from JSON, through DialogSnapshot::png or through
 * a ViewRender of the snapshot view, then checks the pictures and the laid-out items. The checks
 * cover size, repeatability, button order and fill, accent, validation messages, language, label
 * centring and where the support text goes. LaidOut builds a view environment, a DialogViewModel
 * and a rendered "SnapshotContent" view, so tests can find named items by scene rectangle and
 * sample pixels. Rendered PNGs are also written to the render folder for people to look at; no
 * assertion reads those files back.
 */
#include "DialogGallery.hpp"
#include "ViewRendering.hpp"

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickUI/Model/DialogViewModel.hpp"
#include "TallowickUI/Snapshot/DialogSnapshot.hpp"

#include <gtest/gtest.h>

#include <QFile>

namespace tallowick {
namespace {

using testing::ViewRender;
using testing::dialogGallery;
using testing::galleryDialog;

// Default language list shared by the helpers and most tests; it is passed by reference, so it
// must outlive every call.
const std::vector<std::string> english{"en"};

// Uses the gallery branding unless one is given, and returns a null QImage when png yields
// nothing, so callers can check isNull before comparing heights.
QImage snapshot(const Dialog& dialog, bool dark, const std::vector<std::string>& languages = english,
                bool showValidation = false, const std::optional<Branding>& branding = std::nullopt) {
    testing::ensureGuiApplication();
    const auto png = DialogSnapshot::png(dialog, branding ? *branding : *dialogGallery().branding, dark, languages,
                                         showValidation);
    if (!png)
        return {};
    return QImage::fromData(*png, "PNG");
}

// A file that cannot be opened is skipped silently, so a missing or read-only render folder never
// fails a test.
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
    // The width is compared exactly; the height only has an upper bound, because it follows the
    // content.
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
            // The lower bound of 60 catches a render that came out empty or collapsed.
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
        // Comparing the PNG byte arrays, not the decoded images, proves the encoding is repeatable
        // too, not just the pixels.
        EXPECT_TRUE(*first == *second);
    }
}

// The view as the snapshot lays it out, for looking at its parts.
struct LaidOut {
    // The members are destroyed in reverse order: render goes first, then model, then env. The
    // view, which was given pointers to model and env, is therefore gone before either of them.
    ViewEnvironment env;
    std::unique_ptr<DialogViewModel> model;
    ViewRender render;
    QImage image;

    LaidOut(const Dialog& dialog, bool dark, const Branding& branding, std::vector<std::string> languages = english) {
        env.setDark(dark);
        env.setReduceMotion(true);
        env.setSnapshot(true);
        // A branding without an accent takes DialogSnapshot::defaultAccent, as the snapshot does,
        // so pixel checks see the same fill.
        env.setAccentColor(branding.accentColor ? branding.accentColor : DialogSnapshot::defaultAccent());
        model = std::make_unique<DialogViewModel>(dialog, branding, std::move(languages));
        // Uses EXPECT rather than ASSERT so the constructor still runs to the end; a failed load
        // prints the QML errors and leaves an image whose boxes are empty.
        EXPECT_TRUE(render.load(QStringLiteral("SnapshotContent"),
                                {{"env", QVariant::fromValue(&env)}, {"model", QVariant::fromValue(model.get())}}))
            << render.errors().toStdString();
        image = render.grab();
    }

    // Returns an empty rectangle for an unknown name, so tests read isEmpty() as the item being
    // absent. Scene coordinates make boxes from different parents comparable.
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
    // The first value is the light accent and the second the optional dark one; the branded dark
    // case expects the second.
    red.accentColor = ColorSpec{"FF0000", std::string("00FF00")};
    Branding unparsable = *dialogGallery().branding;
    // The five-digit value is expected to fall back to the default light fill rather than to draw
    // some other colour.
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
    // The OK button is supplied by the view, since the plain dialog declares no buttons; the
    // banner check below shows a banner gets none.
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
    // validate() runs with every field untouched, so a required field reports its message without
    // any input; here that is the field named "name".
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

// A compact dialog whose buttons are all narrower than a button's minimum
// width: a postponing menu, a cancel button and the primary one.
Dialog shortButtons() {
    // Compact size keeps the buttons narrow; the Defer action with options turns "later" into a
    // menu, which adds a disclosure mark to its label.
    return ConfigLoader::decodeDialogJSON(R"({
        "ID": "short", "Title": "Send the report?", "Size": "compact",
        "Buttons": [
            {"ID": "later", "Label": "Later", "Role": "secondary",
             "Actions": [{"Type": "Defer", "Options": [60, 1440]}]},
            {"ID": "close", "Label": "Close", "Role": "cancel"},
            {"ID": "send", "Label": "Send", "Role": "primary"}
        ]})");
}

Branding withSupport(const char* text) {
    Branding branding = *dialogGallery().branding;
    branding.supportText = LocalizedText(text);
    // Only the text is set, so the footer shows plain text and no URL is attached to it.
    branding.supportURL.reset();
    return branding;
}

// The columns of `area` that hold something drawn in a colour far from the
// colour at its left edge (a label on a button's fill): first and last.
std::pair<int, int> inkColumns(const QImage& image, const QRect& area) {
    // The reference colour is the pixel at the left edge, middle row, taken to be the fill. A
    // pixel counts as ink when the summed channel difference exceeds 90. For example, white on
    // #0a7aff gives 245 + 133 + 0 = 378.
    const QColor fill = image.pixelColor(area.left(), area.center().y());
    int first = -1, last = -1;
    for (int x = area.left(); x <= area.right(); ++x) {
        for (int y = area.top(); y <= area.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) + std::abs(c.blue() - fill.blue()) >
                90) {
                if (first < 0)
                    first = x;
                last = x;
                // One ink pixel is enough to mark a column, so the scan moves on to the next x.
                break;
            }
        }
    }
    // Gives {-1, -1} when no column holds ink, which the caller reports as no label drawn.
    return {first, last};
}

// A button widened to its minimum width draws its label, and a menu's
// disclosure mark with it, in its middle.
TEST(DialogSnapshot, ButtonLabelsAreCentredInTheirButtons) {
    testing::ensureGuiApplication();
    struct Case {
        const char* name;
        Dialog dialog;
        std::vector<const char*> buttons;
    } cases[] = {
        {"buttons-short", shortButtons(), {"button-later", "button-close", "button-send"}},
        {"buttons-ok", galleryDialog("plain"), {"button-ok"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaidOut view(c.dialog, false, *dialogGallery().branding);
        view.image.save(ViewRender::renderFolder() + "/snapshot-" + c.name + ".png");
        for (const char* name : c.buttons) {
            SCOPED_TRACE(name);
            const QRect button = view.box(QString::fromLatin1(name)).toAlignedRect();
            ASSERT_FALSE(button.isEmpty());
            // Inside the border and the rounded corners.
            const auto [first, last] = inkColumns(view.image, button.adjusted(5, 6, -5, -6));
            ASSERT_GE(first, 0) << "no label drawn";
            // The ink's midpoint is compared with the button's. For example, ink over columns
            // 100..139 gives 120, and a button at 80 that is 80 wide also centres on 120; up to
            // 1.5 px apart passes.
            EXPECT_NEAR((first + last + 1) / 2.0, button.left() + button.width() / 2.0, 1.5)
                << "label " << first << ".." << last << " in button " << button.left() << ".." << button.right();
        }
    }
}

// The support text takes the room it needs on one line beside the buttons
// whenever they leave that much; otherwise it goes above them, across the
// footer, wrapping only when the footer is too narrow for it.
TEST(DialogSnapshot, SupportTextWrapsOnlyWhenItMust) {
    testing::ensureGuiApplication();
    Dialog regularOrder = galleryDialog("order");
    // At regular size the order dialog leaves room beside its buttons; the crowded case below
    // keeps the gallery size and expects the text above them.
    regularOrder.size = DialogSize::regular;
    enum class Place { besideOnOneLine, aboveOnOneLine, aboveWrapped };
    struct Case {
        const char* name;
        Dialog dialog;
        const char* support;
        Place place;
    } cases[] = {
        {"support-help-desk", shortButtons(), "Help desk", Place::besideOnOneLine},
        {"support-service-desk", regularOrder, "IT service desk", Place::besideOnOneLine},
        {"support-plain", galleryDialog("plain"), "Questions? Contact the IT service desk.", Place::besideOnOneLine},
        {"support-crowded", galleryDialog("order"), "IT service desk", Place::aboveOnOneLine},
        {"support-long", shortButtons(),
         "Questions? Call the IT service desk on 4400, write to it@example.com or open a ticket in the portal.",
         Place::aboveWrapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaidOut view(c.dialog, false, withSupport(c.support));
        view.image.save(ViewRender::renderFolder() + "/snapshot-" + c.name + ".png");
        QQuickItem* support = view.render.find("support");
        ASSERT_TRUE(support && support->isVisible());
        const QRectF text = view.box("support");
        const QRectF buttons = view.box("buttons");
        const QRectF footer = view.box("footer");
        const int lines = support->property("lineCount").toInt();
        // Only the wrapped case may take more than one line; every other place must stay on
        // exactly one.
        EXPECT_EQ(lines == 1, c.place != Place::aboveWrapped) << lines << " lines, " << text.width() << " wide";
        // The text must stay inside the footer's 24 px padding on both sides, with half a pixel of
        // slack for rounding.
        EXPECT_GE(text.left(), footer.left() + 24 - 0.5);
        EXPECT_LE(text.right(), footer.right() - 24 + 0.5);
        if (c.place == Place::besideOnOneLine) {
            // At least 12 from the buttons, across from them.
            EXPECT_LE(text.right(), buttons.left() - 12 + 0.5);
            // Vertical overlap with the buttons is what makes the text beside them rather than
            // above.
            EXPECT_LT(text.top(), buttons.bottom());
            EXPECT_GT(text.bottom(), buttons.top());
        } else {
            // Above the buttons means at least 10 px clear of their top edge.
            EXPECT_LE(text.bottom(), buttons.top() - 10 + 0.5);
        }
    }
}

TEST(DialogSnapshot, ABrandingWithoutAccentGetsTheDefaultOne) {
    // The default accent is stored as uppercase hex, while pixelName gives lowercase names such as
    // "#0a7aff".
    EXPECT_EQ(DialogSnapshot::defaultAccent().light, "#0A7AFF");
    EXPECT_EQ(DialogSnapshot::defaultAccent().dark, std::optional<std::string>("#0A84FF"));
}

} // namespace
} // namespace tallowick
