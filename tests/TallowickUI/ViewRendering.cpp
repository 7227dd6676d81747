/*
 * Test helpers for QML views. They create one offscreen application for the whole process, load a
 * view into a window of its own, settle its layout, grab it as an image, and search its item tree.
 * Pixel helpers then check colours and contrast in those images. ensureGuiApplication must run
 * before any engine or window exists, which ViewRender secures by building its application member
 * before its engine.
 */
#include "ViewRendering.hpp"

#include "TallowickUI/Toolkit/ViewToolkit.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlComponent>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tallowick::testing {

void ensureGuiApplication() {
    // Returns as soon as an application object of any kind exists, so the settings below are
    // applied once per process.
    if (QGuiApplication::instance())
        return;
    // An existing QT_QPA_PLATFORM is kept, so a run can still choose another platform; the scale
    // factor is always forced to 1 so pixel positions match item coordinates.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_SCALE_FACTOR", "1");
    // Without a session Qt would fall back to a runtime folder in /tmp that
    // every run of every build shares; keep ours in the build folder.
    if (!qEnvironmentVariableIsSet("XDG_RUNTIME_DIR")) {
        // TALLOWICK_BINARY_DIR is a string literal joined at compile time, so the folder is fixed
        // per build tree.
        const QByteArray runtime = TALLOWICK_BINARY_DIR "/ui-runtime";
        QDir().mkpath(QString::fromUtf8(runtime));
        // Owner read, write and search only, as a runtime folder is expected to be.
        QFile::setPermissions(QString::fromUtf8(runtime),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime);
    }
    // Must be set before the first window is created, so that every window renders with the
    // software scene graph.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Static because the application keeps referring to argc and argv for as long as it exists.
    static int argc = 1;
    static char name[] = "test_TallowickUI";
    static char* argv[] = {name, nullptr};
    // Lives until the process ends; tests share it.
    new QGuiApplication(argc, argv);
    ViewToolkit::initialize();
}

// done is checked before any event is processed, so a condition that already holds returns true at
// once.
bool waitFor(const std::function<bool()>& done) {
    QElapsedTimer guard;
    guard.start();
    while (!done()) {
        if (guard.elapsed() > 30000)
            return false;
        // Waits at most 10 ms per round for events, so the 30 s guard is checked often even when
        // nothing arrives.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

ViewRender::ViewRender() = default;

// The item is deleted first so that it leaves the window's content item while that item still
// exists.
ViewRender::~ViewRender() {
    delete item_;
    window_.reset();
}

// Creates the folder on every call if it is missing, so callers can write into it straight away.
QString ViewRender::renderFolder() {
    const QString folder = QStringLiteral(TALLOWICK_BINARY_DIR "/ui-renders");
    QDir().mkpath(folder);
    return folder;
}

bool ViewRender::load(const QString& view, const QVariantMap& properties, int width) {
    QQmlComponent component(&engine_, ViewToolkit::view(view));
    return finishLoad(component, properties, width);
}

bool ViewRender::loadSource(const QByteArray& qml, const QVariantMap& properties, int width) {
    QQmlComponent component(&engine_);
    // The URL is the base against which relative imports and URLs in the source resolve.
    component.setData(qml, QUrl(QStringLiteral("qrc:/tallowick/views/TestView.qml")));
    return finishLoad(component, properties, width);
}

bool ViewRender::finishLoad(QQmlComponent& component, const QVariantMap& properties, int width) {
    // A new window is made before the component is checked, so even a failed load replaces the
    // previous window.
    window_ = std::make_unique<QQuickWindow>();
    if (!component.isReady()) {
        errors_ = component.errorString();
        return false;
    }
    QObject* object = component.createWithInitialProperties(properties);
    if (!object) {
        errors_ = component.errorString();
        return false;
    }
    // A created object that is not an item cannot be placed in the window, so it is deleted here
    // and the load fails.
    item_ = qobject_cast<QQuickItem*>(object);
    if (!item_) {
        delete object;
        errors_ = QStringLiteral("not an item");
        return false;
    }
    item_->setParentItem(window_->contentItem());
    // Only when the properties carry an env that is a ViewEnvironment does the window take its
    // background; otherwise the window keeps its default colour.
    if (auto* env = qvariant_cast<ViewEnvironment*>(properties.value(QStringLiteral("env"))))
        window_->setColor(env->windowBackground());
    if (width > 0)
        item_->setWidth(width);
    return true;
}

namespace {

// Lets the window lay the view out, however slowly the machine runs: window
// events are delivered, and every grab polishes the items (positioners and
// layouts place their children then). One layout can change a size another
// one reads, so this repeats until the window has the asked size and the
// view's implicit size stops changing.
void settle(QQuickWindow& window, const QQuickItem& item, QSize size) {
    // Starts at (-1, -1), which no implicit size equals, so at least two rounds always run.
    QSizeF previous(-1, -1);
    // After 50 rounds it returns without complaint and the caller grabs whatever layout it has.
    for (int round = 0; round < 50; ++round) {
        QCoreApplication::processEvents();
        window.grabWindow();
        const QSizeF now(item.implicitWidth(), item.implicitHeight());
        if (window.size() == size && now == previous)
            return;
        previous = now;
    }
}

} // namespace

QImage ViewRender::grab(const QString& pngName) {
    if (!item_)
        return {};
    // Positioners lay out while the window polishes, so the content's size is
    // known only after a first frame. Until then the window is as large as
    // what is already known of it (every frame of a larger one costs more
    // to draw), else large enough for anything.
    const bool fixedWidth = item_->width() > 0;
    // A height counts as fixed only when it was set and the item reports no implicit height;
    // otherwise the implicit height wins.
    const bool fixedHeight = item_->height() > 0 && item_->implicitHeight() <= 0;
    // For example, a view loaded with width 400 starts in a 400 by 2000 window; one without a
    // width but with implicit width 320 starts at 320 by 2000.
    const int firstWidth = fixedWidth                   ? static_cast<int>(std::ceil(item_->width()))
                           : item_->implicitWidth() > 0 ? static_cast<int>(std::ceil(item_->implicitWidth()))
                                                        : 2000;
    const int firstHeight = fixedHeight ? static_cast<int>(std::ceil(item_->height())) : 2000;
    window_->resize(firstWidth, firstHeight);
    window_->show();
    settle(*window_, *item_, QSize(firstWidth, firstHeight));
    const int w = fixedWidth ? firstWidth : static_cast<int>(std::ceil(item_->implicitWidth()));
    const qreal contentHeight = fixedHeight ? item_->height() : item_->implicitHeight();
    const int h = static_cast<int>(std::ceil(contentHeight));
    // The item is sized to the measured content, then the window is fitted to it; a content size
    // of 0 still gives a 1 by 1 window.
    item_->setSize(QSizeF(w, h));
    const QSize size(std::max(1, w), std::max(1, h));
    window_->resize(size);
    // Settles again because the resize can change layouts that depend on the window's size.
    settle(*window_, *item_, size);
    QImage image = window_->grabWindow();
    if (!pngName.isEmpty())
        image.save(renderFolder() + QLatin1Char('/') + pngName + QStringLiteral(".png"));
    return image;
}

namespace {

// Depth-first in child order, the start item included; the first match wins and only visual
// children are searched.
QQuickItem* findItem(QQuickItem* item, const QString& objectName) {
    if (item->objectName() == objectName)
        return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

void collectTexts(QQuickItem* item, QStringList& out) {
    // An invisible item hides its whole subtree, whatever its children's own visibility.
    if (item->isVisible()) {
        // Any item with a non-empty text property counts, not only text elements.
        const QVariant text = item->property("text");
        if (text.isValid() && !text.toString().isEmpty())
            out << text.toString();
        for (QQuickItem* child : item->childItems())
            collectTexts(child, out);
    }
}

} // namespace

QQuickItem* ViewRender::find(const QString& objectName) const {
    return item_ ? findItem(item_, objectName) : nullptr;
}

QStringList ViewRender::texts() const {
    QStringList out;
    if (item_)
        collectTexts(item_, out);
    return out;
}

QString pixelName(const QImage& image, int x, int y) {
    return image.pixelColor(x, y).name();
}

bool containsColor(const QImage& image, const QRect& area, const QColor& color, int tolerance) {
    // The area is clipped to the image first; when nothing of it lies inside, no pixel is checked
    // and the answer is false.
    const QRect bounded = area.intersected(image.rect());
    for (int y = bounded.top(); y <= bounded.bottom(); ++y) {
        for (int x = bounded.left(); x <= bounded.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Each channel is compared on its own and alpha is ignored: with tolerance 24, (240,
            // 10, 10) matches (255, 0, 0).
            if (std::abs(c.red() - color.red()) <= tolerance && std::abs(c.green() - color.green()) <= tolerance &&
                std::abs(c.blue() - color.blue()) <= tolerance)
                return true;
        }
    }
    return false;
}

namespace {

double relativeLuminance(const QColor& color) {
    // Converts an sRGB channel in 0 to 1 to linear light before the channels are weighted; alpha
    // plays no part.
    const auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}

void collectItems(QQuickItem* item, QList<QQuickItem*>& out) {
    // Pre-order: the item itself comes before its children.
    out << item;
    for (QQuickItem* child : item->childItems())
        collectItems(child, out);
}

} // namespace

double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // The lighter luminance always goes on top, so the order of arguments does not matter: white
    // against black gives 1.05 / 0.05 = 21, and equal colours give 1.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double measuredContrast(const QImage& image, const QRect& area, const QColor& background) {
    // Starting at 1, the lowest possible ratio, means an area outside the image reports no
    // contrast instead of failing.
    double best = 1;
    const QRect bounded = area.intersected(image.rect());
    for (int y = bounded.top(); y <= bounded.bottom(); ++y) {
        for (int x = bounded.left(); x <= bounded.right(); ++x)
            best = std::max(best, contrastRatio(image.pixelColor(x, y), background));
    }
    return best;
}

QRect sceneRect(const QQuickItem& item) {
    // toAlignedRect rounds outward, so a fractional item is covered by whole pixels.
    return item.mapRectToScene(QRectF(0, 0, item.width(), item.height())).toAlignedRect();
}

QList<QQuickItem*> allItems(QQuickWindow& window) {
    QList<QQuickItem*> out;
    // Starting at the content item, which is itself included.
    collectItems(window.contentItem(), out);
    return out;
}

} // namespace tallowick::testing
