#pragma once

// Renders the library's QML views offscreen with the software scene graph at
// device pixel ratio 1, keeps each render as a PNG in the build folder
// (ui-renders/) for people to look at, and hands the image to the test.

#include "TallowickUI/Toolkit/ViewEnvironment.hpp"

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace tallowick::testing {

// Creates the application object once (offscreen, software rendering).
void ensureGuiApplication();

// Runs Qt's events until `done` holds; false when it does not within the
// (generous) 30 s.
bool waitFor(const std::function<bool()>& done);

class ViewRender {
public:
    ViewRender();
    ~ViewRender();

    // Creates the view with initial properties inside a window of the given
    // width (0: the view's implicit width); false when QML reported errors.
    bool load(const QString& view, const QVariantMap& properties, int width = 0);
    bool loadSource(const QByteArray& qml, const QVariantMap& properties, int width = 0);

    // Draws the window and, when a name is given, keeps the PNG.
    QImage grab(const QString& pngName = {});

    QQuickItem* item() const { return item_; }
    QQuickWindow* window() const { return window_.get(); }
    QQmlEngine& engine() { return engine_; }
    QString errors() const { return errors_; }

    // The texts of every visible item, in tree order.
    QStringList texts() const;

    // Finds a child item by objectName.
    QQuickItem* find(const QString& objectName) const;

    static QString renderFolder();

private:
    bool finishLoad(class QQmlComponent& component, const QVariantMap& properties, int width);

    // The application must exist before the engine.
    struct Application {
        Application() { ensureGuiApplication(); }
    } application_;
    QQmlEngine engine_;
    std::unique_ptr<QQuickWindow> window_;
    QQuickItem* item_ = nullptr;
    QString errors_;
};

// The colour of a pixel as #rrggbb.
QString pixelName(const QImage& image, int x, int y);

// Whether any pixel in the rectangle is close to the colour.
bool containsColor(const QImage& image, const QRect& area, const QColor& color, int tolerance = 24);

// The contrast ratio of two opaque colours (1 to 21), as accessibility
// guidelines define it.
double contrastRatio(const QColor& a, const QColor& b);

// The strongest contrast any pixel of the area has against the background:
// for a text, the contrast of its glyphs' full-colour cores; for an outline,
// of its line.
double measuredContrast(const QImage& image, const QRect& area, const QColor& background);

// The item's bounds in the window.
QRect sceneRect(const QQuickItem& item);

// Every item of the window (popups included), in tree order.
QList<QQuickItem*> allItems(QQuickWindow& window);

} // namespace tallowick::testing
