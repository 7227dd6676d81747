#pragma once

// The first page of a PDF as a still picture, for snapshots: white fills the
// box, the page (rendered at twice its size) lies over it scaled to fit and
// aligned to the top, and a thin rounded border is drawn inside the box. A
// file that cannot be read, or has no pages, leaves the box empty. The file
// is read through LocalFile, so only a regular file within the limit is
// opened.

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

#include <optional>

namespace tallowick {

class PdfThumbnailItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY borderColorChanged)
    Q_PROPERTY(bool rendered READ rendered NOTIFY pathChanged)

public:
    explicit PdfThumbnailItem(QQuickItem* parent = nullptr);

    QString path() const { return path_; }
    void setPath(const QString& path);
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& color);
    bool rendered() const { return !page_.isNull(); }

    // The first page at twice its size in points, made smaller to fit
    // 4000 by 4000 pixels with its shape kept; none when any step fails.
    static std::optional<QImage> render(const QString& path);

    void paint(QPainter* painter) override;

signals:
    void pathChanged();
    void borderColorChanged();

private:
    QString path_;
    QColor borderColor_{0, 0, 0, 26};
    QImage page_;
};

} // namespace tallowick
