/*
 * Checks the media parts of a dialog in four layers: PDF thumbnails rendered from files, the
 * per-item maps that DialogViewParts::mediaItems builds from a DialogModel, scrolling in the
 * Markdown item view, and the video view's autoplay and mute button. Files that cannot be read,
 * including FIFOs made for the test, are expected to give nothing. View tests load QML through
 * ViewRender and inspect named child items. The video test makes its own clip with ffmpeg and is
 * skipped when it cannot.
 */
#include "ViewRendering.hpp"

#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/TempDirectory.hpp"
#include "TallowickUI/Media/PdfThumbnailItem.hpp"
#include "TallowickUI/Media/VideoMediaBridge.hpp"
#include "TallowickUI/Model/DialogModel.hpp"
#include "TallowickUI/Model/QtMainLoop.hpp"
#include "TallowickUI/Views/DialogViewParts.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QUrl>

#include <sys/stat.h>

namespace tallowick {
namespace {

using testing::ViewRender;

// The directory of dialog fixtures: PDFs, Markdown notes and a Markdown file that is not UTF-8.
const std::string fixtures = TALLOWICK_FIXTURES "/dialogs";

TEST(PdfThumbnail, RendersTheFirstPageAtTwiceItsSize) {
    // Rendering needs a GUI application object, so each test makes sure one exists first.
    testing::ensureGuiApplication();
    const auto page = PdfThumbnailItem::render(QString::fromStdString(fixtures + "/guide.pdf"));
    ASSERT_TRUE(page.has_value());
    // Twice a page of 612 by 792 points.
    EXPECT_EQ(page->size(), QSize(1224, 1584));
    // The page's blue rule is drawn on its white paper.
    EXPECT_TRUE(testing::containsColor(*page, QRect(140, 300, 940, 30), QColor(10, 122, 255), 40));
}

// A page may say it is any size. The thumbnail is twice the page, made
// smaller to fit 4000 by 4000 pixels with the page's shape kept, and
// computed without overflow however large the page (two billion points
// here, which doubled does not fit an int).
TEST(PdfThumbnail, APageOfAbsurdSizeGivesAThumbnailOfBoundedSize) {
    testing::ensureGuiApplication();
    struct Case {
        const char* file;
        QSize thumbnail;
    };
    // On the long page the scale is 4000 / 4e9, so its 600 doubled points would come to well under
    // a pixel, yet the result keeps a height of 1.
    const Case cases[] = {
        {"huge-page.pdf", QSize(4000, 4000)},  // 2e9 by 2e9 points
        {"long-page.pdf", QSize(4000, 1)},     // 2e9 by 300 points
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto page = PdfThumbnailItem::render(QString::fromStdString(fixtures + "/" + c.file));
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->size(), c.thumbnail);
        // The page's blue fill is drawn.
        EXPECT_TRUE(testing::containsColor(*page, QRect(0, 0, 40, 40), QColor(10, 122, 255), 40));
    }
}

TEST(PdfThumbnail, GivesNothingForWhatIsNotAReadableDocument) {
    testing::ensureGuiApplication();
    test::TempDirectory folder;
    const std::string fifo = (folder.path() / "pipe.pdf").string();
    // A FIFO with no writer, named like a PDF. The loop below can only finish if the renderer does
    // not wait on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path :
         {fixtures + "/empty.pdf", fixtures + "/notes.md", std::string("/dev/zero"), fifo, fixtures + "/missing.pdf"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(PdfThumbnailItem::render(QString::fromStdString(path)).has_value());
    }
}

// A window dialog of normal priority that holds only the given media items.
Dialog withMedia(std::vector<MediaItem> media) {
    Dialog dialog("m", DialogStyle::window, Priority::normal, LocalizedText(std::string("Media")));
    dialog.media = std::move(media);
    return dialog;
}

TEST(MediaItemParts, FilesAreCheckedBeforeAnyViewOpensThem) {
    testing::ensureGuiApplication();
    test::TempDirectory folder;
    const std::string fifo = (folder.path() / "clip.mp4").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    DialogModel model(withMedia({MediaItem(MediaKind::markdown, MediaRef::path(fixtures + "/notes.md")),
                                 MediaItem(MediaKind::markdown, MediaRef::path(fixtures + "/broken.md")),
                                 MediaItem(MediaKind::video, MediaRef::path(fifo)),
                                 MediaItem(MediaKind::pdf, MediaRef::path(fixtures + "/guide.pdf"), 90.0, false, false,
                                           LocalizedText(std::string("Policy")))}),
                      Branding{}, {"en"}, std::make_shared<QtMainLoop>());
    // false asks for the live form; the same model with true gives the snapshot form checked at
    // the end.
    const QVariantList items = DialogViewParts::mediaItems(model, false);
    ASSERT_EQ(items.size(), 4);
    // A Markdown item carries the file's text itself, read before any view is made.
    EXPECT_TRUE(items[0].toMap()["markdown"].toString().startsWith("## What changes"));
    // Not UTF-8: an empty text, not a garbled one.
    EXPECT_EQ(items[1].toMap()["markdown"].toString(), "");
    // A FIFO would stall the player: no address at all.
    EXPECT_EQ(items[2].toMap()["kind"].toString(), "video");
    EXPECT_EQ(items[2].toMap()["fileURL"].toString(), "");
    // A readable file reaches the view as the file URL of its path.
    EXPECT_EQ(items[3].toMap()["fileURL"].toString(),
              QUrl::fromLocalFile(QString::fromStdString(fixtures + "/guide.pdf")).toString());
    // The item's own height and caption pass through to its map.
    EXPECT_EQ(items[3].toMap()["height"].toDouble(), 90);
    EXPECT_EQ(items[3].toMap()["caption"].toString(), "Policy");
    // In a snapshot the same PDF item turns into a thumbnail.
    EXPECT_EQ(DialogViewParts::mediaItems(model, true)[3].toMap()["kind"].toString(), "pdfThumbnail");
}

// A Markdown file scrolled to its end shows its last line whole, with the
// same 10 of room below it as above its first line.
TEST(MediaItemView, AMarkdownItemScrolledToTheEndShowsItsLastLine) {
    testing::ensureGuiApplication();
    QString text;
    // Twelve paragraphs and a last line make text far taller than the 120-high item, so there is
    // room to scroll.
    for (int i = 1; i <= 12; ++i)
        text += QStringLiteral("Line %1 of the notes.\n\n").arg(i);
    text += QStringLiteral("The last line.");
    ViewEnvironment env;
    ViewRender render;
    ASSERT_TRUE(render.load(QStringLiteral("MediaItemView"),
                            {{"env", QVariant::fromValue(&env)},
                             {"item", QVariantMap{{"kind", "markdown"}, {"height", 120}, {"caption", ""},
                                                  {"markdown", text}, {"inset", 0}}}},
                            360))
        << render.errors().toStdString();
    render.grab();
    QQuickItem* scroll = render.find(QStringLiteral("markdownScroll"));
    ASSERT_TRUE(scroll);
    auto* flickable = qvariant_cast<QQuickItem*>(scroll->property("contentItem"));
    ASSERT_TRUE(flickable);
    // The largest contentY is the content's height less the visible height; scrolling there brings
    // the end into view.
    const qreal end = flickable->property("contentHeight").toReal() - flickable->height();
    ASSERT_GT(end, 0) << "nothing to scroll";
    flickable->setProperty("contentY", end);
    render.grab(QStringLiteral("media-markdown-end"));
    QQuickItem* markdown = nullptr;
    // The Markdown text item is taken as the first item whose class name starts with MarkdownText.
    for (QQuickItem* item : testing::allItems(*render.window())) {
        if (!markdown && QString::fromLatin1(item->metaObject()->className()).startsWith("MarkdownText"))
            markdown = item;
    }
    ASSERT_TRUE(markdown);
    const QRect box = testing::sceneRect(*render.find(QStringLiteral("mediaBox")));
    const QRect shown = testing::sceneRect(*markdown);
    // The text's bottom must sit 10 above the box's bottom, within one pixel for rounding.
    EXPECT_NEAR(shown.bottom(), box.bottom() - 10, 1) << "the text ends " << box.bottom() - shown.bottom()
                                                      << " above the box's bottom";
}

// A short clip made for the test, played by the video view and drawn by
// the software renderer.
TEST(VideoMediaView, AutoplayStartsUnlessMotionIsReduced) {
    testing::ensureGuiApplication();
    ASSERT_TRUE(VideoMediaBridge::prepare());
    test::TempDirectory folder;
    const std::string clip = (folder.path() / "clip.mp4").string();
    // Two seconds of the lavfi test pattern at 160 by 90 and 10 frames a second, written into the
    // temporary folder.
    const test::ChildResult made =
        test::runChild(test::findProgram("ffmpeg"), {"-loglevel", "error", "-f", "lavfi", "-i",
                                                     "testsrc=duration=2:size=160x90:rate=10", "-pix_fmt", "yuv420p",
                                                     "-y", clip});
    if (made.status != 0)
        GTEST_SKIP() << "ffmpeg cannot make a clip: " << made.err;
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduced motion" : "motion");
        ViewEnvironment env;
        env.setReduceMotion(reduceMotion);
        ViewRender render;
        ASSERT_TRUE(render.load(QStringLiteral("VideoMediaView"),
                                {{"env", QVariant::fromValue(&env)},
                                 {"source", QUrl::fromLocalFile(QString::fromStdString(clip))},
                                 {"autoplay", true}},
                                200))
            << render.errors().toStdString();
        // The height is set after loading, and together with the width of 200 it gives the 200 by
        // 120 box.
        render.item()->setHeight(120);
        render.grab();
        QObject* player = qvariant_cast<QObject*>(render.item()->property("player"));
        QQuickItem* frames = render.find(QStringLiteral("videoOutput"));
        ASSERT_NE(player, nullptr);
        ASSERT_NE(frames, nullptr);
        QElapsedTimer waited;
        waited.start();
        // Only with motion does the loop wait, for up to 20 seconds, until the player's position
        // has moved past zero and the output knows its frame size. With reduced motion nothing is
        // expected to start, so the loop does not run.
        while (!reduceMotion && waited.elapsed() < 20000 &&
               (player->property("position").toLongLong() == 0 || frames->property("frameSize").toSize().isEmpty()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (reduceMotion) {
            // Autoplay under reduced motion is expected to leave the player's state at 0.
            EXPECT_EQ(player->property("playbackState").toInt(), 0);
        } else {
            EXPECT_GT(player->property("position").toLongLong(), 0);
            // The test picture's colour bars are on screen, in the box of
            // 200 by 120 less the controls.
            EXPECT_EQ(frames->property("frameSize").toSize(), QSize(160, 90));
            const QImage shown = render.grab(QStringLiteral("video-playing"));
            // Yellow is sought within a tolerance of 60 in a region clear of the edges and the
            // controls.
            EXPECT_TRUE(testing::containsColor(shown, QRect(10, 10, 180, 70), QColor(255, 255, 0), 60));
        }
    }
}

// The mute button shows the sound as it is: a speaker with waves while it
// plays, struck through once muted.
TEST(VideoMediaView, MuteButtonShowsTheSoundAsItIs) {
    testing::ensureGuiApplication();
    ASSERT_TRUE(VideoMediaBridge::prepare());
    ViewEnvironment env;
    ViewRender render;
    // An empty source is enough here, because the button's symbol depends only on its checked
    // state.
    ASSERT_TRUE(render.load(QStringLiteral("VideoMediaView"), {{"env", QVariant::fromValue(&env)}, {"source", QUrl()}},
                            200))
        << render.errors().toStdString();
    render.item()->setHeight(120);
    QQuickItem* mute = render.find(QStringLiteral("mute"));
    QQuickItem* symbol = render.find(QStringLiteral("muteSymbol"));
    ASSERT_NE(mute, nullptr);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->property("name").toString(), "speaker.wave.2");
    // Checking the button switches the symbol at once, without running the event loop.
    mute->setProperty("checked", true);
    EXPECT_EQ(symbol->property("name").toString(), "speaker.slash");
}

} // namespace
} // namespace tallowick
