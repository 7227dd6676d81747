#pragma once

// Draws one local image file, still or animated (GIF), scaled to fit its box
// with the aspect ratio kept. The file is read through LocalFile, so a path
// that names a FIFO, a device or a huge file fails instead of hanging the
// session, and decoding works on bytes that can no longer change underneath.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QQuickPaintedItem>

#include <memory>

class QMovie;

namespace tallowick {

class ImageFileItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(bool playing READ playing WRITE setPlaying NOTIFY playingChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool animated READ animated NOTIFY pathChanged)

public:
    enum class Status { Null, Ready, Error };
    Q_ENUM(Status)

    explicit ImageFileItem(QQuickItem* parent = nullptr);
    ~ImageFileItem() override;

    QString path() const { return path_; }
    void setPath(const QString& path);
    bool playing() const { return playing_; }
    void setPlaying(bool playing);
    Status status() const { return status_; }
    bool animated() const { return isGifPath(path_); }

    // A GIF by its name: the extension "gif" in any case.
    static bool isGifPath(const QString& path);

    void paint(QPainter* painter) override;

protected:
    void componentComplete() override;

signals:
    void pathChanged();
    void playingChanged();
    void statusChanged();

private:
    void load();
    void setStatus(Status status);
    void applyPlaying();

    QString path_;
    bool playing_ = true;
    Status status_ = Status::Null;
    QImage still_;
    QByteArray bytes_;
    std::unique_ptr<QBuffer> buffer_;
    std::unique_ptr<QMovie> movie_;
};

} // namespace tallowick
