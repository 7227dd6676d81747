#include "VideoFramesItem.hpp"

#include <QPainter>
#include <QVideoFrame>
#include <QVideoSink>

namespace tallowick {

VideoFramesItem::VideoFramesItem(QQuickItem* parent) : QQuickPaintedItem(parent), sink_(new QVideoSink(this)) {
    // Frames may come from the player's own threads: they are drawn on the
    // item's.
    connect(sink_, &QVideoSink::videoFrameChanged, this, &VideoFramesItem::show, Qt::QueuedConnection);
}

VideoFramesItem::~VideoFramesItem() = default;

void VideoFramesItem::show(const QVideoFrame& frame) {
    const QSize before = frame_.size();
    frame_ = frame.isValid() ? frame.toImage() : QImage();
    update();
    if (frame_.size() != before || frame_.isNull())
        emit frameChanged();
}

void VideoFramesItem::paint(QPainter* painter) {
    if (frame_.isNull())
        return;
    const QSizeF box(width(), height());
    const QSizeF fitted = QSizeF(frame_.size()).scaled(box, Qt::KeepAspectRatio);
    const QRectF target((box.width() - fitted.width()) / 2, (box.height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, frame_);
}

} // namespace tallowick
