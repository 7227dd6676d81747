#include "TallowickUI/Media/PdfThumbnailItem.hpp"

#include "TallowickUI/Media/LocalFile.hpp"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tallowick {

namespace {

// The longest side of a thumbnail in pixels: a page of absurd size would
// otherwise allocate without bound.
constexpr double longestSide = 4000;

// Twice the page's size in points, made smaller where needed to fit within
// the longest side with the page's shape kept. Computed in double: the size
// is whatever the file says, and twice a large one overflows an int.
QSize thumbnailSize(const QSize& points) {
    const double width = points.width();
    const double height = points.height();
    const double scale = std::min({2.0, longestSide / width, longestSide / height});
    const auto side = [scale](double length) {
        return static_cast<int>(std::clamp(std::round(length * scale), 1.0, longestSide));
    };
    return QSize(side(width), side(height));
}

} // namespace

PdfThumbnailItem::PdfThumbnailItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void PdfThumbnailItem::setPath(const QString& path) {
    if (path_ == path)
        return;
    path_ = path;
    page_ = render(path).value_or(QImage());
    update();
    emit pathChanged();
}

void PdfThumbnailItem::setBorderColor(const QColor& color) {
    if (borderColor_ == color)
        return;
    borderColor_ = color;
    update();
    emit borderColorChanged();
}

std::optional<QImage> PdfThumbnailItem::render(const QString& path) {
    const std::optional<std::string> bytes = LocalFile::read(path.toStdString(), LocalFile::imageLimit);
    if (!bytes)
        return std::nullopt;
    QByteArray data(bytes->data(), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // Qt's PDF image reader, a plugin loaded with the first PDF: a process
    // that shows none never loads the PDF engine. Only that reader: a file it
    // cannot read is not offered to every other image plugin in turn.
    QImageReader reader(&buffer, "pdf");
    reader.setAutoDetectImageFormat(false);
    const QSize points = reader.size();
    if (points.width() <= 0 || points.height() <= 0)
        return std::nullopt;
    reader.setScaledSize(thumbnailSize(points));
    QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    return image;
}

void PdfThumbnailItem::paint(QPainter* painter) {
    if (page_.isNull())
        return;
    const QRectF box(0, 0, width(), height());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->save();
    painter->setClipRect(box);
    painter->fillRect(box, Qt::white);
    QSizeF fitted = QSizeF(page_.size()).scaled(box.size(), Qt::KeepAspectRatio);
    const QRectF target((box.width() - fitted.width()) / 2, 0, fitted.width(), fitted.height());
    painter->drawImage(target, page_);
    painter->restore();
    QPen pen(borderColor_);
    pen.setWidthF(1);
    painter->setPen(pen);
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

} // namespace tallowick
