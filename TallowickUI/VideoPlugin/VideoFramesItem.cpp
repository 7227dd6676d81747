/*
 * Moves video frames from the sink's delivering thread to the UI thread. receive stores the newest
 * frame under the lock and queues showLatest only when no call is already pending. showLatest
 * takes that frame, converts it to an image and asks for a repaint. paint then draws the image
 * scaled into the item.
 */
#include "VideoFramesItem.hpp"

#include <QMetaObject>
#include <QPainter>

namespace tallowick {

VideoFramesItem::VideoFramesItem(QQuickItem* parent) : QQuickPaintedItem(parent), sink_(new QVideoSink(this)) {
    // Taken on the player's thread, drawn on the item's.
    connect(sink_, &QVideoSink::videoFrameChanged, this, &VideoFramesItem::receive, Qt::DirectConnection);
}

VideoFramesItem::~VideoFramesItem() = default;

void VideoFramesItem::receive(const QVideoFrame& frame) {
    {
        const std::lock_guard guard(latestLock_);
        // The frame not yet drawn, and its buffer, go here.
        latest_ = frame;
        // A queued call is already on its way and will take this newer frame; a second call would
        // find latest_ empty.
        if (updatePending_)
            return;
        updatePending_ = true;
    }
    QMetaObject::invokeMethod(this, &VideoFramesItem::showLatest, Qt::QueuedConnection);
}

void VideoFramesItem::showLatest() {
    std::optional<QVideoFrame> frame;
    {
        const std::lock_guard guard(latestLock_);
        // Swapping leaves latest_ empty and clears the flag, so a frame that arrives after the
        // unlock queues a fresh call.
        frame.swap(latest_);
        updatePending_ = false;
    }
    if (!frame)
        return;
    const QSize before = frame_.size();
    frame_ = frame->isValid() ? frame->toImage() : QImage();
    update();
    // frameChanged is emitted only when the size changes or the picture is empty, not on every
    // frame.
    if (frame_.size() != before || frame_.isNull())
        emit frameChanged();
}

void VideoFramesItem::paint(QPainter* painter) {
    if (frame_.isNull())
        return;
    const QSizeF box(width(), height());
    // A 1920x1080 frame in a 400x400 item scales to 400x225 and is placed 87.5 pixels from the
    // top.
    const QSizeF fitted = QSizeF(frame_.size()).scaled(box, Qt::KeepAspectRatio);
    const QRectF target((box.width() - fitted.width()) / 2, (box.height() - fitted.height()) / 2, fitted.width(),
                        fitted.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, frame_);
}

} // namespace tallowick
