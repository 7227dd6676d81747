// A dialog on a Wayland session with no X display: the preview shows it
// through Qt's native Wayland platform on a headless Weston, which has no
// seat (Qt 6.4 would end there in its text-input code), and it is read and
// answered through the accessibility bus as on X11.

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/BackgroundProcess.hpp"
#include "Support/ChildProcess.hpp"
#include "Support/Polling.hpp"
#include "Support/TempDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tallowick {
namespace {

using namespace std::chrono_literals;
using test::AccessibleElement;
using test::AtSpiDesktop;

TEST(WaylandDialog, ADialogWithOnlyAWaylandDisplayIsShownNativelyAndAnswered) {
    AtSpiDesktop& desktop = AtSpiDesktop::shared();
    ASSERT_TRUE(desktop.ok()) << desktop.problem();
    ASSERT_TRUE(desktop.setEnabled(true));
    test::TempDirectory runtime("tallowick-wayland");
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    test::BackgroundProcess weston(
        "weston", {"--backend=headless-backend.so", "--socket=wayland-test", "--idle-time=0", "--no-config"},
        test::BackgroundProcess::Options{{"XDG_RUNTIME_DIR=" + runtime.path().string()}, false, SIGTERM});
    const std::string socket = (runtime / "wayland-test").string();
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(socket); }, 60s)) << "Weston did not start";

    // No X display and no platform named: the preview chooses.
    auto preview = desktop.start(test::cliPath(),
                                 {"preview", TALLOWICK_FIXTURES "/accessibility/dialogs.json", "--dialog", "message"},
                                 {"DISPLAY=", "QT_QPA_PLATFORM=", "WAYLAND_DISPLAY=" + socket});
    const auto tree = desktop.waitForTree(preview->pid(), [](const AccessibleElement& app) {
        return app.find("push button", "Got it") != nullptr;
    });
    ASSERT_TRUE(tree) << desktop.lastOutline();
    EXPECT_TRUE(tree->find("label", "From IT"));
    EXPECT_TRUE(test::doAction(*tree->find("push button", "I need help"), "Press"));
    ASSERT_EQ(preview->waitFor(60s), std::optional<int>(2)) << "the preview did not end as answered";
    std::string out;
    while (auto line = preview->readLine(5s))
        out += *line + "\n";
    const nlohmann::json result = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << out;
    EXPECT_EQ(result.value("button", ""), "help");
}

} // namespace
} // namespace tallowick
