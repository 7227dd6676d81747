#pragma once

// A video's frames drawn as pictures. The player hands each frame to the
// item's video sink (MediaPlayer.videoOutput: frames.videoSink); the item
// draws the latest one scaled to fit, centred, keeping its aspect ratio.
//
// Qt Multimedia's own VideoOutput draws only through a hardware graphics
// API, and the programs draw their windows with the software renderer; this
// item draws with either.

#include <QImage>
#include <QQuickPaintedItem>
#include <QSize>
#include <QVideoSink>

class QVideoFrame;

namespace tallowick {

class VideoFramesItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QVideoSink* videoSink READ videoSink CONSTANT)
    // The size of the frame on screen; empty until the first frame.
    Q_PROPERTY(QSize frameSize READ frameSize NOTIFY frameChanged)

public:
    explicit VideoFramesItem(QQuickItem* parent = nullptr);
    ~VideoFramesItem() override;

    QVideoSink* videoSink() const { return sink_; }
    QSize frameSize() const { return frame_.size(); }

    void paint(QPainter* painter) override;

signals:
    void frameChanged();

private:
    void show(const QVideoFrame& frame);

    QVideoSink* sink_ = nullptr;
    QImage frame_;
};

} // namespace tallowick
