#include "AppTestSupport.hpp"

#include "TallowickUI/ViewToolkit.hpp"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// The sanitizer's defaults for this program; ASAN_OPTIONS overrides each
// option it names, so CI's strict checks stay while the suppressions of
// system libraries hold.
extern "C" const char* __asan_default_options() {
    return "suppressions=" TALLOWICK_SOURCE_DIR "/tests/asan.supp";
}

namespace tallowick::testing {
namespace {

// Xvfb chooses a free display number and writes it to the pipe it is
// given, so concurrent test programs never collide on a number.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char folder[] = "/tmp/tallowick-app-test-XXXXXX";
        if (!::mkdtemp(folder))
            FAIL() << "mkdtemp failed";
        runtime_ = folder;
        ::chmod(folder, 0700);

        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
        const std::string log = (runtime_ / "xvfb.log").string();
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24",
                                         "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        ASSERT_EQ(spawned, 0) << "Xvfb could not be started";
        std::string number;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(pipeFds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";

        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_SCALE_FACTOR", "1", 1);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        ::setenv("TALLOWICK_DEV", "1", 1);
        // Nothing here may reach the machine's session bus.
        busAddress_ = "unix:path=" + (runtime_ / "no-bus").string();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress_.c_str(), 1);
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
        // is processed after this, so the server's end goes unnoticed.
        if (xvfb_ > 0) {
            ::kill(xvfb_, SIGTERM);
            int status = 0;
            ::waitpid(xvfb_, &status, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(runtime_, ignored);
    }

    std::filesystem::path runtime_;
    std::string display_;
    std::string busAddress_;

private:
    pid_t xvfb_ = -1;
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
    return {QStringLiteral("DISPLAY=") + QString::fromStdString(env->display_),
            QStringLiteral("XDG_RUNTIME_DIR=") + QString::fromStdString(env->runtime_.string()),
            QStringLiteral("TALLOWICK_DEV=1"),
            QStringLiteral("QT_QPA_PLATFORM=xcb"),
            QStringLiteral("QT_XCB_GL_INTEGRATION=none"),
            QStringLiteral("QT_QUICK_BACKEND=software"),
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + QString::fromStdString(env->busAddress_)};
}

std::filesystem::path runtimeFolder() {
    return environment()->runtime_;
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
