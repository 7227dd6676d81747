#pragma once

// A video's frames drawn as pictures. The player hands each frame to the
// item's video sink (MediaPlayer.videoOutput: frames.videoSink); the item
// draws the latest one scaled to fit, centred, keeping its aspect ratio.
//
// Qt Multimedia's own VideoOutput draws only through a hardware graphics
// API, and the programs draw their windows with the software renderer; this
// item draws with either.
//
// Frames arrive on the player's threads, faster than a busy UI thread may
// draw them: the item keeps only the latest one that has not been drawn, and
// asks the UI thread once to take it, so frames that come meanwhile replace
// it instead of queueing up with their buffers.

#include <QImage>
#include <QQuickPaintedItem>
#include <QSize>
#include <QVideoFrame>
#include <QVideoSink>

#include <mutex>
#include <optional>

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
    // On the thread that delivers the frame.
    void receive(const QVideoFrame& frame);
    // On the UI thread.
    void showLatest();

    QVideoSink* sink_ = nullptr;
    QImage frame_;

    std::mutex latestLock_;
    // The latest frame not yet taken by the UI thread; guarded by
    // `latestLock_`, like the flag.
    std::optional<QVideoFrame> latest_;
    // The UI thread has been asked to take `latest_` and has not yet.
    bool updatePending_ = false;
};

} // namespace tallowick
