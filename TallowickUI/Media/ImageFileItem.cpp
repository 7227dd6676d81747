#include "TallowickUI/Media/ImageFileItem.hpp"

#include "TallowickUI/Media/LocalFile.hpp"

#include <QImageReader>
#include <QMovie>
#include <QPainter>

#include <cstring>
#include <string_view>

namespace tallowick {

ImageFileItem::ImageFileItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

ImageFileItem::~ImageFileItem() {
    // The movie reads from the buffer; it must go first.
    movie_.reset();
    buffer_.reset();
}

namespace {

// The image format named by the file's first bytes; empty when unknown.
// Reading with the format given, and without Qt's own detection, loads only
// the plugin of that format: detection loads every image plugin Qt has, the
// PDF engine among them.
QByteArray sniffedFormat(const QByteArray& bytes) {
    const auto starts = [&bytes](std::string_view magic, qsizetype at = 0) {
        return bytes.size() >= at + static_cast<qsizetype>(magic.size()) &&
               std::memcmp(bytes.constData() + at, magic.data(), magic.size()) == 0;
    };
    if (starts("\x89PNG\r\n\x1a\n"))
        return "png";
    if (starts("\xff\xd8\xff"))
        return "jpeg";
    if (starts("GIF87a") || starts("GIF89a"))
        return "gif";
    if (starts("RIFF") && starts("WEBP", 8))
        return "webp";
    if (starts("BM"))
        return "bmp";
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)))
        return "tiff";
    if (starts(std::string_view("\0\0\1\0", 4)))
        return "ico";
    const QByteArray head = bytes.left(1024);
    if (head.contains("<svg"))
        return "svg";
    return {};
}

} // namespace

bool ImageFileItem::isGifPath(const QString& path) {
    return path.endsWith(QLatin1String(".gif"), Qt::CaseInsensitive);
}

void ImageFileItem::setPath(const QString& path) {
    if (path_ == path)
        return;
    path_ = path;
    // Loaded once every property is set, so a GIF under reduced motion
    // never starts.
    if (isComponentComplete())
        load();
    emit pathChanged();
}

void ImageFileItem::componentComplete() {
    QQuickPaintedItem::componentComplete();
    load();
}

void ImageFileItem::setPlaying(bool playing) {
    if (playing_ == playing)
        return;
    playing_ = playing;
    applyPlaying();
    emit playingChanged();
}

void ImageFileItem::setStatus(Status status) {
    if (status_ == status)
        return;
    status_ = status;
    emit statusChanged();
}

void ImageFileItem::load() {
    movie_.reset();
    buffer_.reset();
    bytes_.clear();
    still_ = QImage();

    if (path_.isEmpty()) {
        setImplicitSize(0, 0);
        setStatus(Status::Null);
        update();
        return;
    }
    const auto content = LocalFile::read(path_.toStdString(), LocalFile::imageLimit);
    if (!content) {
        setImplicitSize(0, 0);
        setStatus(Status::Error);
        update();
        return;
    }
    bytes_ = QByteArray(content->data(), static_cast<qsizetype>(content->size()));

    if (isGifPath(path_)) {
        buffer_ = std::make_unique<QBuffer>(&bytes_);
        buffer_->open(QIODevice::ReadOnly);
        movie_ = std::make_unique<QMovie>(buffer_.get(), QByteArray());
        // Starting a movie that already shows its first frame moves on to the
        // second at once, so a movie that plays starts fresh and only one
        // that stands still jumps to its first frame.
        if (movie_->isValid()) {
            if (playing_)
                movie_->start();
            else
                movie_->jumpToFrame(0);
        }
        if (!movie_->isValid() || movie_->currentImage().isNull()) {
            movie_.reset();
            buffer_.reset();
            setImplicitSize(0, 0);
            setStatus(Status::Error);
            update();
            return;
        }
        connect(movie_.get(), &QMovie::frameChanged, this, [this] { update(); });
        const QSize size = movie_->currentImage().size();
        setImplicitSize(size.width(), size.height());
        setStatus(Status::Ready);
        update();
        return;
    }

    QBuffer buffer(&bytes_);
    buffer.open(QIODevice::ReadOnly);
    const QByteArray format = sniffedFormat(bytes_);
    QImageReader reader(&buffer, format);
    reader.setAutoTransform(true);
    if (format.isEmpty())
        reader.setDecideFormatFromContent(true);
    else
        reader.setAutoDetectImageFormat(false);
    still_ = reader.read();
    bytes_.clear();
    if (still_.isNull()) {
        setImplicitSize(0, 0);
        setStatus(Status::Error);
    } else {
        setImplicitSize(still_.width(), still_.height());
        setStatus(Status::Ready);
    }
    update();
}

void ImageFileItem::applyPlaying() {
    if (!movie_)
        return;
    if (playing_) {
        if (movie_->state() == QMovie::Paused)
            movie_->setPaused(false);
        else if (movie_->state() == QMovie::NotRunning)
            movie_->start();
    } else if (movie_->state() == QMovie::Running) {
        movie_->setPaused(true);
    }
}

void ImageFileItem::paint(QPainter* painter) {
    const QImage image = movie_ ? movie_->currentImage() : still_;
    if (image.isNull() || width() <= 0 || height() <= 0)
        return;
    QSizeF size = image.size();
    size.scale(width(), height(), Qt::KeepAspectRatio);
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter->drawImage(target, image);
}

} // namespace tallowick
