/*
 * Paints the app's SVG icon into the whole item whenever Qt asks the item to repaint.
 */
#include "Tallowick/AppIconItem.hpp"

#include "Tallowick/AppTypes.hpp"

#include <QPainter>
#include <QSvgRenderer>

namespace tallowick {

AppIconItem::AppIconItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void AppIconItem::paint(QPainter* painter) {
    QSvgRenderer renderer(AppTypes::iconPath());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // The SVG is loaded again from the resources on every paint and drawn into the item's full
    // rectangle.
    renderer.render(painter, QRectF(0, 0, width(), height()));
}

} // namespace tallowick
