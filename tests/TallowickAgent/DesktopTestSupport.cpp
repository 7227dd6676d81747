/*
 * Builds the setup the desktop-services tests share: one Qt application object per process, a
 * rerun of the current test in a child process when the program has other tests to run, and a
 * throwaway desktop inside a temporary folder. FakeDesktop's constructor lays out the data,
 * config, bin and runtime folders and puts a stub gnome-control-center on bin that appends its
 * arguments to the "settings" file. exportEnvironment then points the buses, XDG variables and
 * PATH at that folder, so it must run before anything in the process reads them. Recorder scripts
 * append to files that recorded and waitForRecorded read back line by line.
 */
#include "DesktopTestSupport.hpp"

#include "Support/ChildProcess.hpp"
#include "Support/Polling.hpp"
#include "TallowickUI/Toolkit/ViewToolkit.hpp"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace tallowick::agenttest {

void ensureApplication(const std::optional<std::string>& display) {
    // Returns at once if any application object exists, so only the first call's display choice
    // takes effect; a later call naming another display changes nothing.
    if (QGuiApplication::instance())
        return;
    // The platform variables are set before the object below is made, because Qt chooses its
    // platform plugin when the application is constructed.
    if (display) {
        ::setenv("DISPLAY", display->c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    } else {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Drawn as the agent draws its dialogs.
    ViewToolkit::prepareProcess();
    // Static because QGuiApplication keeps referring to argc and argv for its whole life, which
    // outlasts this function.
    static int argc = 1;
    static char name[] = "test_TallowickAgent";
    static char* argv[] = {name, nullptr};
    // Lives until the process ends.
    new QGuiApplication(argc, argv);
}

bool runsInProcessOfItsOwn() {
    const ::testing::UnitTest& program = *::testing::UnitTest::GetInstance();
    // A count of one or zero means this process runs only the current test, as in the filtered
    // child started below, so the caller goes on.
    if (program.test_to_run_count() <= 1)
        return true;
    const ::testing::TestInfo& current = *program.current_test_info();
    const std::string name = std::string(current.test_suite_name()) + "." + current.name();
    // Reruns this binary with a filter naming just this test, e.g.
    // --gtest_filter=LinuxDesktopTest.URLsAndFilesGoToTheirDefaultHandlers; in that child the
    // count above is 1, so there is only one level of rerun.
    const test::ChildResult child = test::runChild("/proc/self/exe", {"--gtest_filter=" + name}, {});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    // The pass line is checked as well as the status, since a child whose filter matched no test
    // also exits with 0.
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
    return false;
}

FakeDesktop::FakeDesktop() {
    std::filesystem::create_directories(folder / "data/applications");
    std::filesystem::create_directories(folder / "config");
    std::filesystem::create_directories(folder / "bin");
    std::filesystem::create_directories(folder / "runtime");
    // owner_all leaves the runtime folder at mode 0700, the mode an XDG runtime directory is
    // expected to have.
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    // Each argument goes on its own line of the "settings" file, which the settings-link tests
    // read with recorded("settings").
    folder.write("bin/gnome-control-center", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (folder / "settings").string() + "\n",
                 0755);
}

void FakeDesktop::exportEnvironment() const {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system.address().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (folder / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (folder / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (folder / "runtime").c_str(), 1);
    // No accessibility bus, no desktop-specific launch helpers.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    const char* path = std::getenv("PATH");
    // Putting bin first makes the stub and the recorders win over installed programs of the same
    // name; with no PATH at all it falls back to /usr/bin:/bin.
    const std::string extended = (folder / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", extended.c_str(), 1);
}

std::vector<std::string> FakeDesktop::recorded(const std::string& name) const {
    std::vector<std::string> lines;
    // A file not yet written gives an empty vector rather than an error: the stream fails to open
    // and getline reads nothing.
    std::ifstream in(folder / name);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> FakeDesktop::waitForRecorded(const std::string& name, std::size_t count,
                                                      std::chrono::milliseconds timeout) const {
    std::vector<std::string> lines;
    // Rereads the whole file on each poll; the result is the last read, which can hold fewer than
    // count lines when the timeout passes, so callers compare the returned lines.
    test::waitUntil(
        [&] {
            lines = recorded(name);
            return lines.size() >= count;
        },
        timeout);
    return lines;
}

std::filesystem::path FakeDesktop::recorder(const std::string& name) const {
    // Written to a temporary name and moved, so a reader never sees half.
    const std::string target = (folder / name).string();
    // $$ is the script's own process id, so recorders running at once write separate part files,
    // and each appends its whole batch with one cat.
    return folder.write("bin/record-" + name,
                        "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + target + ".part.$$\ncat " + target + ".part.$$ >> " +
                            target + "\nrm -f " + target + ".part.$$\n",
                        0755);
}

std::filesystem::path FakeDesktop::addDesktopFile(const std::string& id, const std::string& name,
                                                  const std::string& exec, const std::string& mimeTypes) const {
    std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\n";
    if (!mimeTypes.empty())
        text += "MimeType=" + mimeTypes + "\n";
    // The id becomes the file name, e.g. "org.example.Tool" gives
    // data/applications/org.example.Tool.desktop.
    return folder.write("data/applications/" + id + ".desktop", text);
}

} // namespace tallowick::agenttest
