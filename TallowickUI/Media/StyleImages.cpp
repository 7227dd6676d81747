/*
 * Redirects the Fusion style's PNG pictures in Qt resources to an image provider that reads each
 * one with the PNG format named, on screens of at most one pixel per point. The interceptor
 * rewrites such a qrc URL into an image URL whose id is the file name within the style folder, and
 * the provider maps that id back to the same resource path.
 */
#include "TallowickUI/Media/StyleImages.hpp"

#include <QGuiApplication>
#include <QImageReader>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlEngine>
#include <QQuickImageProvider>

namespace tallowick {
namespace {

// Where the style's pictures live among Qt's resources.
QString styleImageFolder() {
    return QStringLiteral("/qt-project.org/imports/QtQuick/Controls/Fusion/images/");
}

QString providerName() {
    return QStringLiteral("tallowick-style");
}

class StyleImageProvider final : public QQuickImageProvider {
public:
    StyleImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

    QImage requestImage(const QString& id, QSize* size, const QSize&) override {
        // The id is appended to ":" and the folder to form the resource path; the requested size
        // is ignored, so the picture keeps its own size.
        QImageReader reader(QLatin1Char(':') + styleImageFolder() + id, "png");
        reader.setAutoDetectImageFormat(false);
        const QImage image = reader.read();
        if (size)
            *size = image.size();
        return image;
    }
};

class StyleImageRedirect final : public QQmlAbstractUrlInterceptor {
public:
    QUrl intercept(const QUrl& url, DataType type) override {
        if (type != UrlString || url.scheme() != QLatin1String("qrc"))
            return url;
        const QString path = url.path();
        const QString folder = styleImageFolder();
        // Any other folder, a non-PNG file or a denser screen keeps the URL unchanged.
        if (!path.startsWith(folder) || !path.endsWith(QLatin1String(".png")) || qGuiApp->devicePixelRatio() > 1.0)
            return url;
        return QUrl(QStringLiteral("image://") + providerName() + QLatin1Char('/') + path.mid(folder.size()));
    }
};

} // namespace

void useStyleImages(QQmlEngine& engine) {
    // Holds no state: one serves every engine, and outlives them all.
    static StyleImageRedirect redirect;
    engine.addUrlInterceptor(&redirect);
    // The engine takes ownership of the provider, so each call makes a new one.
    engine.addImageProvider(providerName(), new StyleImageProvider);
}

} // namespace tallowick
