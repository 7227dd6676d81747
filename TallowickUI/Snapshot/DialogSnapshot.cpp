#include "TallowickUI/Snapshot/DialogSnapshot.hpp"

#include "TallowickUI/Media/StyleImages.hpp"
#include "TallowickUI/Model/DialogViewModel.hpp"
#include "TallowickUI/Model/MainLoop.hpp"
#include "TallowickUI/Model/QtMainLoop.hpp"
#include "TallowickUI/Presenter/PreferredLanguages.hpp"
#include "TallowickUI/Presenter/UiLog.hpp"
#include "TallowickUI/Toolkit/ViewEnvironment.hpp"
#include "TallowickUI/Toolkit/ViewToolkit.hpp"
#include "TallowickUI/Views/ViewLayout.hpp"

#include <QCoreApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <png.h>

#include <csetjmp>
#include <cmath>
#include <memory>

namespace tallowick {
namespace {

// A snapshot's time stands still: the countdown shows the full time-out and
// never ticks, whatever the machine's speed.
class StillMainLoop final : public MainLoop {
public:
    std::unique_ptr<Timer> startRepeating(std::chrono::milliseconds, std::function<void()>) override {
        return std::make_unique<Timer>();
    }
    void post(std::function<void()> task) override { qt_.post(std::move(task)); }

private:
    QtMainLoop qt_;
};

QSize implicitSize(const QQuickItem& item) {
    return QSize(std::max(1, static_cast<int>(std::ceil(item.implicitWidth()))),
                 std::max(1, static_cast<int>(std::ceil(item.implicitHeight()))));
}

// Appends what libpng writes to the QByteArray it was given.
void appendPNGBytes(png_structp png, png_bytep bytes, png_size_t size) {
    static_cast<QByteArray*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(bytes),
                                                           static_cast<qsizetype>(size));
}

void flushNothing(png_structp) {}

// Writes the rows of an RGB888 picture; false when libpng reports an error.
// Only plain values live in this frame, so libpng's jump out of an error
// leaves nothing behind.
bool writePNG(const QImage& rgb, QByteArray* data) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, data, appendPNGBytes, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(rgb.width()), static_cast<png_uint_32>(rgb.height()), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A dialog is mostly flat colour: one cheap filter and light compression
    // write it in a tenth of the time of libpng's defaults (trying every
    // filter on every row, compression level 6), for a file a few per cent
    // larger.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (int y = 0; y < rgb.height(); ++y)
        png_write_row(png, rgb.constScanLine(y));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The image as PNG, by libpng itself: Qt's image writer first loads every
// image-format plugin it has (and with them the PDF engine) to ask whether
// one of them writes PNG.
std::optional<QByteArray> encodedPNG(const QImage& picture) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    QByteArray data;
    data.reserve(static_cast<qsizetype>(rgb.sizeInBytes() / 8));
    if (!writePNG(rgb, &data) || data.isEmpty())
        return std::nullopt;
    return data;
}

} // namespace

void DialogSnapshot::prepareProcess() {
    // Whatever platform the session names: a snapshot shows no window, and
    // a display's platform would cost a connection to it (and its graphics
    // libraries) for nothing, or fail where there is no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

ColorSpec DialogSnapshot::defaultAccent() {
    return ColorSpec{"#0A7AFF", std::string("#0A84FF")};
}

std::optional<QByteArray> DialogSnapshot::png(const Dialog& dialog, const Branding& branding, bool dark,
                                              const std::optional<std::vector<std::string>>& languages,
                                              bool showValidation) {
    ViewToolkit::initialize();
    Branding drawn = branding;
    if (!drawn.accentColor)
        drawn.accentColor = defaultAccent();
    std::vector<std::string> texts = languages ? *languages : preferredLanguages();

    ViewEnvironment env;
    env.setDark(dark);
    env.setReduceMotion(true);
    env.setSnapshot(true);
    env.setAccentColor(drawn.accentColor);
    QStringList languageList;
    for (const std::string& language : texts)
        languageList << QString::fromStdString(language);
    env.setLanguages(languageList);

    DialogViewModel model(dialog, drawn, texts, std::make_shared<StillMainLoop>());
    if (showValidation)
        model.validate();

    QQmlEngine engine;
    useStyleImages(engine);
    // Before the view: the view goes first, while still in its window, so
    // the window frees what the view put into its scene.
    QQuickWindow window;
    window.setColor(env.windowBackground());
    QQmlComponent component(&engine, ViewToolkit::view(QStringLiteral("SnapshotContent")));
    if (!component.isReady()) {
        logUIError("Cannot build the snapshot view: " + component.errorString().toStdString());
        return std::nullopt;
    }
    std::unique_ptr<QObject> object(component.createWithInitialProperties(
        {{QStringLiteral("env"), QVariant::fromValue(&env)}, {QStringLiteral("model"), QVariant::fromValue(&model)}}));
    auto* item = qobject_cast<QQuickItem*>(object.get());
    if (!item)
        return std::nullopt;

    item->setParentItem(window.contentItem());
    ViewLayout::settle(item);
    QSize size = implicitSize(*item);
    item->setSize(size);
    window.resize(size);
    window.show();
    // Settle again at the final size (text wraps to the width it is given).
    for (int round = 0; round < 8; ++round) {
        QCoreApplication::processEvents();
        ViewLayout::settle(item);
        const QSize now = implicitSize(*item);
        if (now == size && window.size() == size)
            break;
        size = now;
        item->setSize(size);
        window.resize(size);
    }
    QImage image = window.grabWindow();
    window.hide();
    if (image.isNull())
        return std::nullopt;
    if (image.size() != size)
        image = image.copy(QRect(QPoint(0, 0), size));
    return encodedPNG(image);
}

} // namespace tallowick
