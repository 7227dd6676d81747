#include "AppTestSupport.hpp"

#include "Support/PrivateBus.hpp"
#include "Support/TempDirectory.hpp"
#include "Support/VirtualDisplay.hpp"
#include "TallowickUI/Toolkit/ViewToolkit.hpp"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

// The sanitizer's defaults for this program; ASAN_OPTIONS overrides each
// option it names, so CI's strict checks stay while the suppressions of
// system libraries hold.
extern "C" const char* __asan_default_options() {
    return "suppressions=" TALLOWICK_SOURCE_DIR "/tests/asan.supp";
}

namespace tallowick::testing {
namespace {

// One display, one bus and one runtime folder for the whole program: the
// application object lives as long as the program and keeps its display.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        runtime_ = std::make_unique<test::TempDirectory>("tallowick-app-test");
        display_ = std::make_unique<test::VirtualDisplay>(test::VirtualDisplay::Options{.width = 1280, .height = 900});
        ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
        bus_ = std::make_unique<test::PrivateBus>();
        ASSERT_TRUE(bus_->ok()) << "dbus-daemon did not start";

        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_SCALE_FACTOR", "1", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
        ::setenv("TALLOWICK_DEV", "1", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        ::setenv("TALLOWICK_APPEARANCE", "light", 1);
        // Windows draw with the software scene graph: no OpenGL driver is
        // loaded (nor unloaded with its allocations at exit).
        ::setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        ::setenv("QT_QUICK_BACKEND", "software", 1);

        static int argc = 1;
        static char name[] = "test_Tallowick";
        static char* argv0[] = {name, nullptr};
        app_ = new QGuiApplication(argc, argv0);
        QGuiApplication::setQuitOnLastWindowClosed(false);
        ViewToolkit::initialize();
    }

    void TearDown() override {
        // The application object stays: deleting it unloads the platform
        // plugin, whose data holds the last references to some of Qt's own
        // allocations, which the leak checker would then report. No event
        // is processed after this, so the display's end goes unnoticed.
        bus_.reset();
        display_.reset();
        runtime_.reset();
    }

    std::unique_ptr<test::TempDirectory> runtime_;
    std::unique_ptr<test::VirtualDisplay> display_;
    std::unique_ptr<test::PrivateBus> bus_;

private:
    QGuiApplication* app_ = nullptr;  // never deleted, see TearDown()
};

XvfbEnvironment* environment() {
    static XvfbEnvironment* instance =
        static_cast<XvfbEnvironment*>(::testing::AddGlobalTestEnvironment(new XvfbEnvironment));
    return instance;
}

// Registered before main() runs the tests.
[[maybe_unused]] XvfbEnvironment* const registered = environment();

void collect(QQuickItem* item, const std::function<void(QQuickItem*)>& visit) {
    if (!item->isVisible())
        return;
    visit(item);
    for (QQuickItem* child : item->childItems())
        collect(child, visit);
}

} // namespace

QStringList appTestEnvironment() {
    const XvfbEnvironment* env = environment();
    return {QStringLiteral("DISPLAY=") + QString::fromStdString(env->display_->name()),
            QStringLiteral("XDG_RUNTIME_DIR=") + QString::fromStdString(env->runtime_->path().string()),
            QStringLiteral("TALLOWICK_DEV=1"),
            QStringLiteral("QT_QPA_PLATFORM=xcb"),
            QStringLiteral("QT_XCB_GL_INTEGRATION=none"),
            QStringLiteral("QT_QUICK_BACKEND=software"),
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + QString::fromStdString(env->bus_->address())};
}

std::filesystem::path runtimeFolder() {
    return environment()->runtime_->path();
}

std::filesystem::path daemonSocketPath() {
    return runtimeFolder() / "com.copperfen.Tallowick.daemon.dev.sock";
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

bool pressKeyIn(const QString& window, const QString& key, const std::function<bool()>& hasKeyboard) {
    const test::VirtualDisplay& display = *environment()->display_;
    // A window that is still being mapped can refuse the keyboard for a
    // moment: it is asked again.
    const bool focused = waitUntil(
        [&] {
            display.focus(window.toStdString());
            return waitUntil(hasKeyboard, std::chrono::seconds(2));
        },
        std::chrono::seconds(30));
    return focused && display.pressKey(key.toStdString());
}

QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
    if (!root)
        return nullptr;
    if (root->objectName() == objectName)
        return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, objectName))
            return found;
    return nullptr;
}

QStringList visibleTexts(QQuickItem* root) {
    QStringList out;
    if (root)
        collect(root, [&](QQuickItem* item) {
            const QString text = item->property("text").toString();
            const bool symbol = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
                return c.unicode() >= 0xE000 && c.unicode() <= 0xF8FF;
            });
            if (!text.isEmpty() && !symbol)
                out << text;
        });
    return out;
}

QStringList accessibleNames(QQuickItem* root) {
    QStringList out;
    if (root)
        collect(root, [&](QQuickItem* item) {
            if (QAccessibleInterface* face = QAccessible::queryAccessibleInterface(item)) {
                const QString name = face->text(QAccessible::Name);
                if (!name.isEmpty())
                    out << name;
            }
        });
    return out;
}

namespace {

// Lets the window lay its content out: layouts place their children while
// the window polishes, and a window whose size follows its content resizes
// after that, so this draws until the size and the content stop changing.
void settle(QQuickWindow& window) {
    QSize previous;
    QRectF previousContent;
    int stableRounds = 0;
    for (int round = 0; round < 100 && stableRounds < 3; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        window.grabWindow();
        const QRectF content = window.contentItem()->childrenRect();
        stableRounds = window.size() == previous && content == previousContent ? stableRounds + 1 : 0;
        previous = window.size();
        previousContent = content;
        QThread::msleep(10);
    }
}

} // namespace

QImage screenshot(QQuickWindow& window, const QString& name) {
    settle(window);
    const QString folder = QStringLiteral(TALLOWICK_BINARY_DIR "/ui-renders");
    QDir().mkpath(folder);
    QImage image = window.grabWindow();
    image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    return image;
}

} // namespace tallowick::testing
