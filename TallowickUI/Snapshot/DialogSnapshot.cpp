#include "TallowickUI/Snapshot/DialogSnapshot.hpp"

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

// The image as PNG, by libpng itself: Qt's image writer first loads every
// image-format plugin it has (and with them the PDF engine) to ask whether
// one of them writes PNG.
std::optional<QByteArray> encodedPNG(const QImage& picture) {
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(rgb.width());
    image.height = static_cast<png_uint_32>(rgb.height());
    image.format = PNG_FORMAT_RGB;
    const auto stride = static_cast<png_int_32>(rgb.bytesPerLine());
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.constBits(), stride, nullptr) || size == 0)
        return std::nullopt;
    QByteArray data(static_cast<qsizetype>(size), Qt::Uninitialized);
    if (!png_image_write_to_memory(&image, data.data(), &size, 0, rgb.constBits(), stride, nullptr))
        return std::nullopt;
    data.resize(static_cast<qsizetype>(size));
    return data;
}

} // namespace

void DialogSnapshot::prepareProcess() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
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
