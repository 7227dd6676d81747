#pragma once

// A status app in this test program, on the test display, asking the stand-in
// daemon on the development socket of the private runtime folder.

#include "Support/StandInServer.hpp"

#include "AppTestSupport.hpp"
#include "Tallowick/AboutModel.hpp"
#include "Tallowick/StatusModel.hpp"
#include "Tallowick/TallowickApp.hpp"

#include <QPointer>

#include <gtest/gtest.h>

#include <memory>

namespace tallowick::testing {

class AppFixture : public ::testing::Test {
protected:
    TallowickApp& launch(QStringList arguments = {QStringLiteral("Tallowick")}, bool dark = false,
                         InstalledLayout layout = InstalledLayout{"/nonexistent-prefix"}) {
        TallowickApp::Options options;
        options.arguments = std::move(arguments);
        options.layout = std::move(layout);
        options.appearance = Appearance{dark, true};
        app_ = std::make_unique<TallowickApp>(std::move(options));
        QObject::connect(app_->statusModel(), &StatusModel::refreshFinished, [this] { ++refreshes_; });
        app_->start();
        return *app_;
    }

    // Waits until `count` refreshes in all have ended.
    bool waitForRefreshes(int count) {
        return waitUntil([&] { return refreshes_ >= count; });
    }

    QQuickWindow* window(const char* identifier) const { return app_->window(QString::fromLatin1(identifier)); }
    QQuickItem* item(const char* identifier, const QString& objectName) const {
        QQuickWindow* w = window(identifier);
        return w ? findItem(w->contentItem(), objectName) : nullptr;
    }
    QStringList texts(const char* identifier) const {
        QQuickWindow* w = window(identifier);
        return w ? visibleTexts(w->contentItem()) : QStringList();
    }
    // Waits until the window is on screen and laid out as it will be drawn.
    bool waitForExposed(const char* identifier) {
        return waitUntil([&] {
            QQuickWindow* w = window(identifier);
            return w && w->isExposed();
        });
    }

    // Presses `key` in the window as a person at the keyboard would (see
    // pressKeyIn); the test judges what it did.
    void pressKey(const char* identifier, const QString& key) {
        const QPointer<QQuickWindow> target = window(identifier);
        ASSERT_TRUE(target) << identifier << " is not open";
        EXPECT_TRUE(pressKeyIn(QString::number(target->winId()), key, [&] { return target && target->isActive(); }))
            << "could not press " << key.toStdString() << " in " << identifier;
    }

    void TearDown() override {
        app_.reset();
        QCoreApplication::processEvents();
    }

    test::StandInServer daemon_{daemonSocketPath()};
    std::unique_ptr<TallowickApp> app_;
    int refreshes_ = 0;
};

} // namespace tallowick::testing
