/*
 * Turns a dialog model into the lists, maps and strings the QML views read, computed afresh on
 * each call with no state kept between calls. footerButtons takes its order and kinds from
 * ButtonLayout::place and adds labelled deferral choices to menu buttons. mediaItems lets
 * MediaItemContent::choose pick what each item shows, then checks local files with stat before
 * handing out a file address, and decodes Markdown strictly as UTF-8. The image and web-navigation
 * calls pass through to their bridges, and the support link is returned only beside a support
 * text.
 */
#include "TallowickUI/Views/DialogViewParts.hpp"

#include "TallowickKit/Model/URL.hpp"
#include "TallowickUI/Media/LocalFile.hpp"
#include "TallowickUI/Media/MediaImageBridge.hpp"
#include "TallowickUI/Media/MediaItemContent.hpp"
#include "TallowickUI/Media/WebMediaBridge.hpp"
#include "TallowickUI/Model/DialogModel.hpp"
#include "TallowickUI/Views/ButtonLayout.hpp"

#include <QStringDecoder>
#include <QUrl>

#include <sys/stat.h>

namespace tallowick {
namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// These strings are what the views compare "kind" against; the return after the switch covers a
// value outside the listed enumerators.
QString kindName(ButtonKind kind) {
    switch (kind) {
    case ButtonKind::prominent: return QStringLiteral("prominent");
    case ButtonKind::destructive: return QStringLiteral("destructive");
    case ButtonKind::cancel: return QStringLiteral("cancel");
    case ButtonKind::plain: return QStringLiteral("plain");
    case ButtonKind::deferralMenu: return QStringLiteral("deferralMenu");
    }
    return QStringLiteral("plain");
}

// A regular file (not a FIFO or device, which would stall the player or
// viewer) of at most maxBytes.
bool openableFile(const std::string& path, std::size_t maxBytes) {
    // stat follows symbolic links, so a link to a regular file passes; an empty path, a missing
    // file or any stat failure gives false, and so no file address.
    struct stat info {};
    return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 0 &&
           static_cast<unsigned long long>(info.st_size) <= maxBytes;
}

QString markdownFile(const std::string& path) {
    const std::optional<std::string> bytes = LocalFile::read(path, LocalFile::markdownLimit);
    if (!bytes)
        return {};
    // With hasError checked after decoding, one invalid byte sequence empties the whole text
    // rather than showing replacement characters; a file that LocalFile::read refuses, such as one
    // over markdownLimit, gives empty text before decoding.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes->data(), static_cast<qsizetype>(bytes->size())));
    return decoder.hasError() ? QString() : text;
}

// 16 × 1024³ = 17,179,869,184 bytes; starting from std::size_t(16) keeps the product in size_t
// instead of int arithmetic, where it would not fit.
constexpr std::size_t videoLimit = std::size_t(16) * 1024 * 1024 * 1024;

} // namespace

QVariantList DialogViewParts::footerButtons(const DialogModel& model) {
    QVariantList list;
    for (const PlacedButton& placed : ButtonLayout::place(model.buttons())) {
        // Buttons that are not deferral menus carry null here, while a menu always carries a list,
        // even an empty one, so the view can tell the two apart.
        QVariant deferrals = QVariant::fromValue(nullptr);
        if (placed.kind == ButtonKind::deferralMenu) {
            QVariantList choices;
            for (const std::int64_t minutes : placed.deferralOptions)
                choices.append(QVariantMap{{QStringLiteral("minutes"), static_cast<qlonglong>(minutes)},
                                           {QStringLiteral("label"), qt(DialogModel::deferLabel(minutes))}});
            deferrals = choices;
        }
        list.append(QVariantMap{
            {QStringLiteral("id"), qt(placed.button.id)},
            {QStringLiteral("label"), qt(model.text(placed.button.label))},
            {QStringLiteral("role"), qt(std::string(rawValue(placed.button.role)))},
            {QStringLiteral("kind"), kindName(placed.kind)},
            {QStringLiteral("deferralOptions"), deferrals},
        });
    }
    return list;
}

QVariantList DialogViewParts::mediaItems(const DialogModel& model, bool snapshot) {
    QVariantList list;
    // Counts every media item, even one with no file or text, so "index" matches the position
    // mediaImage expects.
    int index = 0;
    for (const MediaItem& item : model.dialog().media) {
        const MediaItemContent content = MediaItemContent::choose(item, snapshot);
        QString fileURL;
        QString markdown;
        switch (content.kind) {
        case MediaItemContent::Kind::pdf:
            if (openableFile(content.path, LocalFile::imageLimit))
                fileURL = QUrl::fromLocalFile(qt(content.path)).toString();
            break;
        case MediaItemContent::Kind::video:
            if (openableFile(content.path, videoLimit))
                fileURL = QUrl::fromLocalFile(qt(content.path)).toString();
            break;
        // Markdown is not stat-checked here; LocalFile::read enforces its own limit, and any other
        // kind leaves both fileURL and markdown empty.
        case MediaItemContent::Kind::markdown: markdown = markdownFile(content.path); break;
        default: break;
        }
        const std::string_view kind = MediaItemContent::kindName(content.kind);
        list.append(QVariantMap{
            {QStringLiteral("index"), index++},
            {QStringLiteral("kind"), QString::fromLatin1(kind.data(), static_cast<qsizetype>(kind.size()))},
            {QStringLiteral("inset"), content.inset},
            {QStringLiteral("path"), qt(content.path)},
            {QStringLiteral("fileURL"), fileURL},
            {QStringLiteral("url"), qt(content.url)},
            {QStringLiteral("height"), content.height},
            {QStringLiteral("caption"), qt(model.text(item.caption))},
            {QStringLiteral("markdown"), markdown},
            {QStringLiteral("autoplay"), item.autoplay},
            {QStringLiteral("loop"), item.loop},
        });
    }
    return list;
}

QVariant DialogViewParts::mediaImage(const DialogModel& model, int index, bool dark) {
    const auto& media = model.dialog().media;
    // An index out of range answers null, the same as an item with no image.
    if (index < 0 || static_cast<std::size_t>(index) >= media.size())
        return QVariant::fromValue(nullptr);
    return MediaImageBridge::choose(media[static_cast<std::size_t>(index)].source, dark);
}

QString DialogViewParts::supportText(const DialogModel& model) {
    return qt(model.text(model.branding().supportText));
}

QString DialogViewParts::supportURL(const DialogModel& model) {
    const Branding& branding = model.branding();
    // A link with no support text, or a text with no link, gives "".
    if (!branding.supportText || !branding.supportURL)
        return {};
    const std::optional<URL> url = URL::parse(*branding.supportURL);
    // A link that fails to parse, or parses without a scheme, is dropped rather than handed to the
    // view.
    if (!url || !url->scheme())
        return {};
    return qt(*branding.supportURL);
}

QString DialogViewParts::decideWebNavigation(const DialogModel& model, const QString& url, const QString& cause) {
    return WebMediaBridge::navigate(url, cause, model.branding());
}

} // namespace tallowick
