#pragma once

// The app's icon, drawn from its SVG at whatever size the item has. A QML
// Image would load every image plugin Qt has (among them the PDF engine's)
// to look for one that reads SVG; the SVG renderer the app links anyway
// draws it directly.

#include <QQuickPaintedItem>

namespace tallowick {

class AppIconItem : public QQuickPaintedItem {
    Q_OBJECT

public:
    explicit AppIconItem(QQuickItem* parent = nullptr);

    void paint(QPainter* painter) override;
};

} // namespace tallowick
