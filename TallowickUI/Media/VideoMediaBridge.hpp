#pragma once

// Videos in dialogs, as the QML views see them. The player and the item that
// draws its frames come from Qt Multimedia, which only the video plugin
// links: prepare() loads it before the first video view is built.

#include <QObject>

namespace tallowick {

class VideoMediaBridge : public QObject {
    Q_OBJECT

public:
    explicit VideoMediaBridge(QObject* parent = nullptr);

    // Loads the video plugin, once per process; false when it cannot be
    // loaded (the video then shows as unavailable). On the UI thread.
    Q_INVOKABLE static bool prepare();
};

} // namespace tallowick
