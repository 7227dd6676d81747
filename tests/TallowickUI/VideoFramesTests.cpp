// The item that draws a video's frames, fed by hand the way a player feeds
// it: from a thread of its own, as fast as it decodes.

#include "ViewRendering.hpp"

#include "TallowickUI/Media/VideoMediaBridge.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QVideoSink>

#include <memory>
#include <thread>

namespace tallowick {
namespace {

// A UI thread that falls behind does not let frames pile up with their
// buffers: however many frames come while it is busy, one waits (the
// latest), and the UI thread is asked once to draw it.
TEST(VideoFrames, FramesThatComeWhileTheUIThreadIsBusyLeaveOnlyTheLatestWaiting) {
    testing::ensureGuiApplication();
    QQmlEngine engine;
    // A dialog's view loads the plugin from QML, once Qt Quick's types are
    // registered. Registered before them, the plugin's item would register
    // an older Item first, and every view the process loads afterwards
    // would lose the palette's newer properties.
    {
        QQmlComponent quick(&engine);
        quick.setData("import QtQuick\nItem {}\n", QUrl());
        std::unique_ptr<QObject> item(quick.create());
        ASSERT_TRUE(item) << quick.errorString().toStdString();
    }
    ASSERT_TRUE(VideoMediaBridge::prepare());
    QQmlComponent component(&engine);
    component.setData("import Tallowick.UI.Video\nVideoFrames {}\n", QUrl());
    std::unique_ptr<QObject> item(component.create());
    ASSERT_TRUE(item) << component.errorString().toStdString();
    auto* sink = qvariant_cast<QVideoSink*>(item->property("videoSink"));
    ASSERT_NE(sink, nullptr);
    QSignalSpy drawn(item.get(), SIGNAL(frameChanged()));

    for (const int round : {1, 2}) {
        SCOPED_TRACE(round);
        // Each frame a different width, so that every frame drawn is seen.
        constexpr int frames = 200;
        const int height = round;
        // This thread, the UI thread, is busy waiting for the player.
        std::thread player([sink, height] {
            for (int width = 1; width <= frames; ++width)
                sink->setVideoFrame(QVideoFrame(QVideoFrameFormat(QSize(width, height),
                                                                  QVideoFrameFormat::Format_RGBA8888)));
        });
        player.join();
        EXPECT_EQ(drawn.count(), 0) << "drawn off the UI thread";
        // Whatever the player asked of the UI thread is done now.
        QCoreApplication::sendPostedEvents(item.get());
        EXPECT_EQ(drawn.count(), 1);
        EXPECT_EQ(item->property("frameSize").toSize(), QSize(frames, height));
        QCoreApplication::sendPostedEvents(item.get());
        EXPECT_EQ(drawn.count(), 1);
        drawn.clear();
    }
}

} // namespace
} // namespace tallowick
