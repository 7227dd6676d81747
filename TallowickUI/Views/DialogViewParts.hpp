#pragma once

// The parts of a dialog that the dialog view draws beyond the form, as the
// QML views read them: the footer's buttons in order with their kinds, the
// media items with what each one shows, and the support text and link.

#include <QString>
#include <QVariant>
#include <QVariantList>

namespace tallowick {

class DialogModel;

class DialogViewParts {
public:
    // [{ id, label, role, kind, deferralOptions: [{ minutes, label }] }],
    // left to right; kind is "prominent", "destructive", "cancel", "plain"
    // or "deferralMenu".
    static QVariantList footerButtons(const DialogModel& model);

    // [{ index, kind, inset, path, fileURL, url, height, caption, markdown,
    //    autoplay, loop }], in configured order. Files are checked here: a
    // PDF or video that is not a regular file (or a PDF over the limit) gets
    // no address, and a Markdown file that is not valid UTF-8 within the
    // limit gives empty text.
    static QVariantList mediaItems(const DialogModel& model, bool snapshot);

    // The image an item of kind image (or a symbol standing in for a
    // document) draws, for the appearance; null when there is none.
    static QVariant mediaImage(const DialogModel& model, int index, bool dark);

    // The support text, "" without one.
    static QString supportText(const DialogModel& model);
    // The support link when there is a support text and the link reads as
    // an absolute address; "" otherwise.
    static QString supportURL(const DialogModel& model);

    // Decides a web page's navigation for the dialog's branding (see
    // WebMediaBridge::navigate).
    static QString decideWebNavigation(const DialogModel& model, const QString& url, const QString& cause);
};

} // namespace tallowick
