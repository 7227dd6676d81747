// The agent runs for the whole session, so a screen reader started after
// login must still find its dialogs: accessibility switched on while the
// agent runs puts the next dialog in the tree, answerable through it.

#include "AgentTestSupport.hpp"
#include "DesktopTestSupport.hpp"
#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/Polling.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using namespace agenttest;
using test::AccessibleElement;
using test::AtSpiDesktop;

TEST(AgentAccessibility, ADialogShownAfterAccessibilityWasSwitchedOnIsInTheTreeAndAnswersThroughIt) {
    AtSpiDesktop& desktop = AtSpiDesktop::shared();
    ASSERT_TRUE(desktop.ok()) << desktop.problem();
    FakeDesktop fake;
    ASSERT_TRUE(fake.system.ok());
    StandInDaemon daemon{fake.folder / "runtime/com.copperfen.Tallowick.daemon.dev.sock"};
    daemon.listen();

    ASSERT_TRUE(desktop.setEnabled(false));
    auto agent = desktop.start(TALLOWICK_BINARY_DIR "/TallowickAgent/TallowickAgent", {},
                               {"TALLOWICK_DEV=1", "XDG_RUNTIME_DIR=" + (fake.folder / "runtime").string(),
                                "DBUS_SYSTEM_BUS_ADDRESS=" + fake.system.address(),
                                "HOME=" + fake.folder.path().string()});
    ASSERT_TRUE(test::waitUntil([&] { return daemon.hellos() == 1; })) << "the agent never said hello";
    ASSERT_TRUE(desktop.setEnabled(true));

    PresentRequest request;
    request.run.id = "run-1";
    request.run.dialog = simpleDialog("dialog-1");
    request.run.dialog.title = LocalizedText("Read me");
    auto reply = std::make_shared<std::optional<std::string>>();
    daemon.askLater(encodeRequest(AgentRequest::Present{request}), reply);

    // The dialog once it has taken the keyboard, as its person answers it.
    auto tree = desktop.waitForTree(agent->pid(), [](const AccessibleElement& program) {
        const AccessibleElement* dialog = program.find("dialog", "Read me");
        return dialog && dialog->find("push button", "OK") && dialog->holdsKeyboard();
    });
    ASSERT_TRUE(tree) << desktop.lastOutline();
    const AccessibleElement* ok = tree->find("dialog", "Read me")->find("push button", "OK");
    EXPECT_TRUE(ok->has("focused"));
    ASSERT_TRUE(test::doAction(*ok, "Press"));

    ASSERT_TRUE(test::waitUntil([&] { return daemon.peek(reply).has_value(); }, std::chrono::seconds(60)));
    const auto response = decodeResponse(*daemon.peek(reply));
    ASSERT_TRUE(response && response->as<AgentResponse::Result>()) << *daemon.peek(reply);
    EXPECT_EQ(response->as<AgentResponse::Result>()->result.outcome, RunOutcome::button);
    EXPECT_EQ(response->as<AgentResponse::Result>()->result.button, "ok");
    agent->stop();
}

} // namespace
} // namespace tallowick
