#pragma once

// A desktop of the test's own for the agent's desktop services: private
// session and system buses, XDG folders with handler desktop files that
// record what they were asked to open, a stub settings program on PATH, and
// the Qt application object (on a display of its own where one is asked for).

#include "Support/PrivateBus.hpp"
#include "Support/TempDirectory.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallowick::agenttest {

// Creates the application object once per process, on xcb when a display is
// given, else offscreen.
void ensureApplication(const std::optional<std::string>& display = std::nullopt);

// GLib reads the XDG folders once per process and keeps what it found, so
// a test that exports a desktop of its own (FakeDesktop::exportEnvironment)
// must be the only one its process runs. When the program runs other tests
// too, this runs the current test again in a child process of its own and
// gives false: the child's outcome is the test's. True where the test is to
// go on (it is its process's only test).
//
//     if (!runsInProcessOfItsOwn())
//         GTEST_SKIP() << "ran in a process of its own";
bool runsInProcessOfItsOwn();

class FakeDesktop {
public:
    FakeDesktop();

    // Exports the buses, XDG folders and PATH into this process's
    // environment (before anything reads them; see runsInProcessOfItsOwn).
    void exportEnvironment() const;

    // The lines a recorder wrote so far ("<name>" file in the folder).
    std::vector<std::string> recorded(const std::string& name) const;
    // Waits until the recorder wrote at least `count` lines.
    std::vector<std::string> waitForRecorded(const std::string& name, std::size_t count,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    // Writes a desktop file into the private applications folder.
    std::filesystem::path addDesktopFile(const std::string& id, const std::string& name, const std::string& exec,
                                         const std::string& mimeTypes = {}) const;
    // A program that appends its arguments, one a line, to recorded(name).
    std::filesystem::path recorder(const std::string& name) const;

    test::TempDirectory folder{"tallowick-desktop"};
    test::PrivateBus session;
    test::PrivateBus system;
};

} // namespace tallowick::agenttest
