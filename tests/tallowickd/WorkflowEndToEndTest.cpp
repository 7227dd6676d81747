// The example update workflow of examples/ on the real daemon: triggered
// with the real command-line tool, presented to a scripted agent that
// postpones and finally installs, followed through the state file and the
// status report after every answer until it completes.

#include "DaemonEndToEndSupport.hpp"
#include "StatusReportEntry.hpp"

#include "Support/Polling.hpp"
#include "Support/UpdateExample.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/Workflow/StateStore.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

using namespace tallowick;
using tallowick::test::DaemonHarness;

namespace {

namespace fs = std::filesystem;

using tallowick::test::agentResult;
using tallowick::test::aliceHello;

const fs::path examples = fs::path(TALLOWICK_SOURCE_DIR) / "examples";
const std::string workflowID = "debian-update";

void writeScript(const fs::path& file, const std::string& body)
{
    std::ofstream(file, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
}

// The workflow's entry of the status report, as texts.
std::map<std::string, std::string> reported(const DaemonHarness& daemon)
{
    return tallowick::test::statusReportEntry(tallowick::test::readWholeFile(daemon.dataRoot() / "status.plist"),
                                              workflowID);
}

// Waits until the report shows the extension attribute.
bool reportShows(const DaemonHarness& daemon, const std::string& extensionAttribute)
{
    return tallowick::test::waitUntil(
        [&] {
            const auto row = reported(daemon);
            return row.count("EA") && row.at("EA") == extensionAttribute;
        },
        std::chrono::seconds(20));
}

std::optional<WorkflowState> stored(const DaemonHarness& daemon)
{
    return StateStore(daemon.dataRoot() / "State").state(workflowID);
}

// The two forms of the example hold one document.
TEST(WorkflowEndToEnd, TheExampleHasTheSameDocumentInBothForms)
{
    EXPECT_EQ(parseJSON(tallowick::test::readWholeFile(examples / "software-update.json")),
              parsePlist(tallowick::test::readWholeFile(examples / "software-update.plist")));
}

TEST(WorkflowEndToEnd, TheExampleUpdateWorkflowEscalatesAndCompletes)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon;
    const fs::path scripts = daemon.root() / "example-it";
    fs::create_directories(scripts);

    // The example, with what belongs to a real machine pointed at the test:
    // the administrator's scripts are stand-ins that record how they ran
    // (the upgrade leaves a pending restart behind, as a kernel update
    // does), the pending-restart file is the test's, this machine counts as
    // on the release whatever Debian it runs and as having room for it, the
    // dates lie ahead of today, and the banner image (out of reach here) is
    // left out.
    const fs::path rebootRequired = daemon.root() / "reboot-required";
    const Date today = Date::fromTimePoint(std::chrono::system_clock::now());
    const std::string document = tallowick::test::updateExampleFor(scripts, rebootRequired, today);
    writeScript(scripts / "install-updates",
                "echo \"$@\" > '" + (scripts / "install.args").string() + "'\nenv > '" +
                    (scripts / "install.env").string() + "'\ntouch '" + rebootRequired.string() + "'");
    writeScript(scripts / "report-inventory", "env > '" + (scripts / "inventory.env").string() + "'");
    daemon.writePreferences("com.copperfen.Tallowick.plist", toPlist(parseJSON(document), PlistFormat::xml));
    daemon.start();
    auto agent = daemon.agent(aliceHello(), 1001, {"present=hold"});

    struct Step {
        const char* name;
        std::string dialog;
        std::string message;  // a piece of the presented text
        std::string answer;
        WorkflowStatus status;
        std::int64_t deferralsUsed;
        std::string extensionAttribute;
        std::string stage;  // the stage the report shows afterwards
    };
    const Step steps[] = {
        {"the reminder, postponed for an hour", "update-reminder", "You can postpone 4 more time(s)",
         agentResult(RunOutcome::deferred, "later", 60), WorkflowStatus::deferred, 1, "deferred(1/4)", "0"},
        {"the reminder again, postponed for a day", "update-reminder", "You can postpone 3 more time(s)",
         agentResult(RunOutcome::deferred, "later", 1440), WorkflowStatus::deferred, 2, "deferred(2/4)", "1"},
        {"the warning, postponed for an hour", "update-warning", "You have postponed the updates 2 times",
         agentResult(RunOutcome::deferred, "later", 60), WorkflowStatus::deferred, 3, "deferred(3/4)", "1"},
        {"the warning, postponed for the last time", "update-warning", "You can postpone 1 more time(s)",
         agentResult(RunOutcome::deferred, "later", 240), WorkflowStatus::deferred, 4, "deferred(4/4)", "2"},
        {"the final dialog: install", "update-final", "cannot be postponed any longer",
         agentResult(RunOutcome::button, "install", std::nullopt), WorkflowStatus::pending, 4, "pending", "2"},
    };
    int run = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ++run;
        const test::ChildResult triggered = daemon.cli({"trigger", workflowID}, 0);
        ASSERT_EQ(triggered.status, 0) << triggered.out << triggered.err;
        const std::optional<std::string> presented = agent->waitFor("request present ");
        ASSERT_TRUE(presented) << "nothing presented";
        EXPECT_NE(presented->find("\"" + step.dialog + "\""), std::string::npos) << *presented;
        EXPECT_NE(presented->find(step.message), std::string::npos) << *presented;
        if (step.dialog == "update-final") {
            EXPECT_EQ(presented->find("\"later\""), std::string::npos) << "a deferral is still offered";
        }
        agent->answer(step.answer);

        ASSERT_TRUE(reportShows(daemon, step.extensionAttribute)) << "report: " << reported(daemon)["EA"];
        const auto row = reported(daemon);
        EXPECT_EQ(row.at("Status"), std::string(rawValue(step.status)));
        EXPECT_EQ(row.at("Runs"), std::to_string(run));
        EXPECT_EQ(row.at("DeferralsUsed"), std::to_string(step.deferralsUsed));
        EXPECT_EQ(row.at("Stage"), step.stage);
        EXPECT_EQ(row.at("LastUser"), "alice");

        ASSERT_EQ(daemon.stop(), 0);
        std::optional<WorkflowState> state = stored(daemon);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->status, step.status);
        EXPECT_EQ(state->deferralsUsed, step.deferralsUsed);
        EXPECT_EQ(state->runs, run);
        EXPECT_EQ(state->history.back().dialogID, step.dialog);
        EXPECT_EQ(state->history.back().outcome, state->lastResult->outcome);
        // The postponement is over by the next start: the one clock the
        // daemon has is the real one.
        if (state->deferredUntil) {
            EXPECT_GT(*state->deferredUntil, today);
            state->deferredUntil = today.addingSeconds(-1);
            StateStore(daemon.dataRoot() / "State").save(*state);
        }
        daemon.start();
        agent = daemon.agent(aliceHello(), 1001, {"present=hold"});
    }

    // The install button ran the upgrade as root, with the run's details;
    // a restart is still pending, so the workflow waits.
    EXPECT_EQ(tallowick::test::readWholeFile(scripts / "install.args"), "--reason tallowick\n");
    const std::string installEnv = tallowick::test::readWholeFile(scripts / "install.env");
    EXPECT_NE(installEnv.find("TALLOWICK_BUTTON=install"), std::string::npos) << installEnv;
    EXPECT_NE(installEnv.find("TALLOWICK_WORKFLOW=" + workflowID), std::string::npos) << installEnv;
    ASSERT_TRUE(stored(daemon));
    EXPECT_TRUE(stored(daemon)->buttonSatisfiedAt);
    EXPECT_FALSE(fs::exists(scripts / "inventory.env"));

    // The computer restarts: the pending-restart file is gone. A trigger (or
    // the first completion sweep, whichever comes first) completes the
    // workflow without showing anything; its OnComplete script runs
    // without any of the run's variables.
    ASSERT_EQ(daemon.stop(), 0);
    fs::remove(rebootRequired);
    daemon.setBootID("0f9e4c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b");
    daemon.start();
    agent = daemon.agent(aliceHello(), 1001, {"present=hold"});
    const test::ChildResult triggered = daemon.cli({"trigger", workflowID}, 0);
    EXPECT_EQ(triggered.status, 0) << triggered.out << triggered.err;
    ASSERT_TRUE(reportShows(daemon, "completed")) << "report: " << reported(daemon)["EA"];
    EXPECT_EQ(reported(daemon).at("CompletionReason"), "condition met");
    ASSERT_TRUE(daemon.waitForLog("Workflow completed"));
    const std::string inventoryEnv = tallowick::test::readWholeFile(scripts / "inventory.env");
    EXPECT_FALSE(inventoryEnv.empty());
    EXPECT_EQ(inventoryEnv.find("TALLOWICK_"), std::string::npos) << inventoryEnv;
    EXPECT_FALSE(agent->waitFor("request present ", std::chrono::milliseconds(300)));

    ASSERT_EQ(daemon.stop(), 0);
    const std::optional<WorkflowState> done = stored(daemon);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, WorkflowStatus::completed);
    EXPECT_EQ(done->runs, 5);
    EXPECT_EQ(done->deferralsUsed, 4);
}

} // namespace
