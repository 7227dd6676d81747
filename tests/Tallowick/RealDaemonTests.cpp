// The status window against the real daemon of this build in development
// mode (see Support/DaemonHarness.hpp), found through the runtime folder the
// two share.

// Kit headers come before Qt's (see AppFixture.hpp).
#include "Support/DaemonHarness.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/System/Identity.hpp"

#include "AppFixture.hpp"

#include <QMetaObject>

#include <cstdlib>
#include <optional>
#include <string>

namespace tallowick::testing {
namespace {

using test::DaemonHarness;

const char* const twoWorkflows = R"({
  "Dialogs": [{"ID": "d1", "Title": "Hello"}],
  "Workflows": [
    {"ID": "zeta", "DialogID": "d1", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.zed"}]},
    {"ID": "alpha", "DialogID": "d1", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.alpha"}]}
  ]
})";

// XDG_RUNTIME_DIR of this program names `folder` while this lives.
class RuntimeFolderOverride {
public:
    explicit RuntimeFolderOverride(const std::filesystem::path& folder) {
        if (const char* value = std::getenv("XDG_RUNTIME_DIR"))
            previous_ = value;
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    ~RuntimeFolderOverride() {
        if (previous_)
            ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    RuntimeFolderOverride(const RuntimeFolderOverride&) = delete;
    RuntimeFolderOverride& operator=(const RuntimeFolderOverride&) = delete;

private:
    std::optional<std::string> previous_;
};

using StatusWindowWithTheDaemon = AppFixture;

// The window opens before the daemon runs; Refresh then brings the running
// line, the daemon's health rows and a row for every configured workflow.
TEST_F(StatusWindowWithTheDaemon, RefreshShowsTheServiceItsHealthAndEveryWorkflow) {
    if (!DaemonHarness::available())
        GTEST_SKIP() << "needs root, unshare and the daemon built";
    DaemonHarness daemon;
    daemon.writePreferences("com.copperfen.Tallowick.plist", toPlist(parseJSON(twoWorkflows), PlistFormat::xml));
    RuntimeFolderOverride runtime(daemon.runtimeDirectory());

    launch();
    ASSERT_TRUE(waitForRefreshes(1));
    const QString before = item("status", "serviceText")->property("text").toString();
    EXPECT_TRUE(before.startsWith("Tallowick daemon unreachable: ")) << before.toStdString();

    daemon.start();
    QQuickItem* refresh = item("status", "refreshButton");
    ASSERT_TRUE(refresh && refresh->isVisible());
    QMetaObject::invokeMethod(refresh, "clicked");
    ASSERT_TRUE(waitForRefreshes(2));
    ASSERT_TRUE(waitForExposed("status"));

    EXPECT_EQ(item("status", "serviceText")->property("text").toString(),
              QStringLiteral("Service running (%1)").arg(QString::fromUtf8(Identity::version.data(), Identity::version.size())));
    // The daemon's own checks, as it answers them now.
    const DaemonResponse doctor = daemon.request(DaemonRequest::Doctor{});
    const auto* checks = doctor.as<DaemonResponse::Doctor>();
    ASSERT_TRUE(checks);
    ASSERT_FALSE(checks->checks.empty());
    EXPECT_EQ(app_->statusModel()->checks()->count(), static_cast<int>(checks->checks.size()));
    const QStringList shown = texts("status");
    for (const DoctorCheck& check : checks->checks) {
        EXPECT_TRUE(shown.contains(QString::fromStdString(check.name))) << check.name;
        EXPECT_TRUE(shown.contains(QString::fromStdString(check.detail))) << check.detail;
    }
    EXPECT_FALSE(shown.contains("No workflows configured."));

    QQuickItem* table = item("status", "workflowTable");
    ASSERT_TRUE(table && table->isVisible());
    ASSERT_TRUE(waitUntil([&] { return visibleTexts(table).size() >= 4 + 2 * 4; }));
    const QStringList expected = {"Workflow", "Status", "Runs", "Stage",
                                  "alpha", "pending", "0", "0",
                                  "zeta", "pending", "0", "0"};
    EXPECT_EQ(visibleTexts(table), expected) << visibleTexts(table).join(" | ").toStdString();
    screenshot(*window("status"), "tallowick-status-real-daemon");

    app_.reset();
    EXPECT_EQ(daemon.stop(), 0);
}

} // namespace
} // namespace tallowick::testing
