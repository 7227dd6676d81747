/*
 * Loads the video plugin through UiPlugin, naming its library and the function that registers its
 * types.
 */
#include "TallowickUI/Media/VideoMediaBridge.hpp"

#include "TallowickUI/Toolkit/UiPlugin.hpp"

namespace tallowick {

VideoMediaBridge::VideoMediaBridge(QObject* parent) : QObject(parent) {}

bool VideoMediaBridge::prepare() {
    return UiPlugin::load("tallowick-video", "tallowickRegisterVideoTypes");
}

} // namespace tallowick
