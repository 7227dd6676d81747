#pragma once

// Renders one dialog, as it would look on screen, into a PNG image without
// showing a window: offscreen, with the software scene graph, at device
// pixel ratio 1, with motion reduced, so that the same dialog gives the same
// bytes every time. The views learn from the environment's snapshot flag
// that they are drawn offscreen (a PDF shows its first page, a web page its
// address).
//
//     DialogSnapshot::prepareProcess();            // before the app object
//     QGuiApplication app(argc, argv);
//     auto png = DialogSnapshot::png(dialog, branding, false, std::nullopt, false);

#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/Dialog.hpp"

#include <QByteArray>

#include <optional>
#include <string>
#include <vector>

namespace tallowick {

class DialogSnapshot {
public:
    DialogSnapshot() = delete;

    // The offscreen platform (whatever QT_QPA_PLATFORM names), the software
    // scene graph and scale 1. Call before the application object.
    static void prepareProcess();

    // The PNG file data; none when rendering failed. `languages` none means
    // the user's preferred languages; `showValidation` validates the fields
    // first, so the image shows the messages of invalid ones. On the UI
    // thread, with a QGuiApplication.
    static std::optional<QByteArray> png(const Dialog& dialog, const Branding& branding, bool dark,
                                         const std::optional<std::vector<std::string>>& languages,
                                         bool showValidation);

    // The accent a branding without one is drawn with.
    static ColorSpec defaultAccent();
};

} // namespace tallowick
