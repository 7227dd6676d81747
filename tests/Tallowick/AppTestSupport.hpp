#pragma once

// What the status app's tests share: one X display of their own (Xvfb on a
// number it picks itself) with the application object on it, kept for the
// whole test program; a private runtime folder, so development-mode sockets
// never meet another test's; waiting on the event loop; finding items and
// texts in a window's QML tree; screenshots in the build folder.

#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>

#include <chrono>
#include <filesystem>
#include <functional>

#include <ostream>

// Texts in test failures read as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace tallowick::testing {

// The display and runtime folder of this test program ("NAME=value" each):
// DISPLAY, XDG_RUNTIME_DIR, TALLOWICK_DEV and a session bus that leads
// nowhere, for a child process that should share them.
QStringList appTestEnvironment();

// The private runtime folder; the development socket lies in it.
std::filesystem::path runtimeFolder();
// Where the development-mode daemon's socket is for the app.
std::filesystem::path daemonSocketPath();

// Runs the event loop until `condition` holds or `timeout` passes; returns
// the condition's last value.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Presses `key` in the X window `window` as a person at the keyboard would:
// gives the window the keyboard until `hasKeyboard` says it has it, then
// presses the key wherever the keyboard is (VirtualDisplay::pressKey). No
// X client it runs waits without end. False when the window did not take
// the keyboard in time or the key could not be pressed; what the key did
// is the caller's to judge.
bool pressKeyIn(const QString& window, const QString& key, const std::function<bool()>& hasKeyboard);

// The first item below `root` (itself included) with this object name.
QQuickItem* findItem(QQuickItem* root, const QString& objectName);
// The "text" of every visible item below `root`, in tree order; symbols
// (glyphs of the private use area) are pictures, not text, and left out.
QStringList visibleTexts(QQuickItem* root);
// The accessible names of the visible items below `root` that set one.
QStringList accessibleNames(QQuickItem* root);

// Draws the window as it is on the display and keeps it as
// <build>/ui-renders/<name>.png.
QImage screenshot(QQuickWindow& window, const QString& name);

} // namespace tallowick::testing
