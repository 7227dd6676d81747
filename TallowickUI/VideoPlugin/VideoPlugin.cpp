// The video plugin: loaded with the first dialog that shows a video, it
// brings Qt Multimedia into the process and registers the types the video
// view imports (Tallowick.UI.Video).

#include "VideoFramesItem.hpp"

#include <QQmlEngine>

extern "C" __attribute__((visibility("default"))) void tallowickRegisterVideoTypes() {
    qmlRegisterType<tallowick::VideoFramesItem>("Tallowick.UI.Video", 1, 0, "VideoFrames");
}
