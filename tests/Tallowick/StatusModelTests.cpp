#include "Support/StandInServer.hpp"
#include "TallowickKit/System/Identity.hpp"

#include "AppTestSupport.hpp"
#include "StatusFixtures.hpp"
#include "Tallowick/DaemonLink.hpp"
#include "Tallowick/StatusModel.hpp"

#include <QTimer>

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using test::StandInServer;
using testing::sampleChecks;
using testing::sampleWorkflows;
using testing::waitUntil;
using testing::workflowRow;

class StatusModelTest : public ::testing::Test {
protected:
    // Starts a refresh and waits until it has ended.
    void refreshAndWait() {
        const int before = finished_;
        model_.refresh();
        ASSERT_TRUE(waitUntil([&] { return finished_ > before; })) << "the refresh never ended";
    }

    StandInServer daemon_{testing::daemonSocketPath()};
    DaemonLink link_;
    StatusModel model_{link_};
    int finished_ = 0;
    QMetaObject::Connection counter_ =
        QObject::connect(&model_, &StatusModel::refreshFinished, [this] { ++finished_; });
};

TEST_F(StatusModelTest, WithoutADaemonTheFailureIsShownAndTheListsStayEmpty) {
    refreshAndWait();
    EXPECT_TRUE(model_.hasError());
    EXPECT_TRUE(model_.error().startsWith("Tallowick daemon unreachable: ")) << model_.error().toStdString();
    EXPECT_GT(model_.error().size(), QString("Tallowick daemon unreachable: ").size());
    EXPECT_FALSE(model_.hasDaemonVersion());
    EXPECT_FALSE(model_.connectedToDaemon());
    EXPECT_EQ(model_.serviceLine(), model_.error());
    EXPECT_EQ(model_.workflows()->count(), 0);
    EXPECT_EQ(model_.checks()->count(), 0);
}

TEST_F(StatusModelTest, ARefreshAsksPingStatusAndDoctorOverOneConnection) {
    daemon_.start(StandInServer::healthyDaemon("0.1.4", sampleWorkflows(), sampleChecks()));
    refreshAndWait();
    EXPECT_FALSE(model_.hasError());
    EXPECT_EQ(model_.daemonVersion(), "0.1.4");
    EXPECT_EQ(model_.serviceLine(), "Service running (0.1.4)");
    EXPECT_TRUE(model_.connectedToDaemon());
    EXPECT_EQ(model_.workflows()->rows(), sampleWorkflows());
    EXPECT_EQ(model_.checks()->rows(), sampleChecks());

    const auto requests = daemon_.received();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[0].as<DaemonRequest::Ping>());
    ASSERT_TRUE(requests[1].as<DaemonRequest::Status>());
    EXPECT_EQ(requests[1].as<DaemonRequest::Status>()->workflowID, std::nullopt);
    EXPECT_TRUE(requests[2].as<DaemonRequest::Doctor>());
}

// The table cells: the extension attribute, and the numbers as plain
// decimal digits (no grouping, whatever the locale).
TEST_F(StatusModelTest, RowsShowTheExtensionAttributeAndPlainNumbers) {
    daemon_.start(StandInServer::healthyDaemon(
        "0.1.4", {workflowRow("big", "deferred(2/5)", 123456, 0), workflowRow("fresh", "pending", 0, 0)}, {}));
    refreshAndWait();
    WorkflowRowsModel* rows = model_.workflows();
    ASSERT_EQ(rows->rowCount(), 2);
    const auto cell = [&](int row, int role) { return rows->data(rows->index(row), role).toString(); };
    EXPECT_EQ(cell(0, WorkflowRowsModel::WorkflowIDRole), "big");
    EXPECT_EQ(cell(0, WorkflowRowsModel::StatusRole), "deferred(2/5)");
    EXPECT_EQ(cell(0, WorkflowRowsModel::RunsRole), "123456");
    EXPECT_EQ(cell(1, WorkflowRowsModel::RunsRole), "0");
    EXPECT_EQ(cell(1, WorkflowRowsModel::StageRole), "0");
}

// The daemon goes away after a good refresh: the failure replaces the
// running line and the lists keep their rows; when it comes back, a refresh
// that completes clears the failure.
TEST_F(StatusModelTest, ADaemonThatStopsAndComesBack) {
    daemon_.start(StandInServer::healthyDaemon("0.1.4", sampleWorkflows(), sampleChecks()));
    refreshAndWait();
    daemon_.stop();
    refreshAndWait();
    EXPECT_TRUE(model_.error().startsWith("Tallowick daemon unreachable: ")) << model_.error().toStdString();
    EXPECT_FALSE(model_.hasDaemonVersion());
    EXPECT_EQ(model_.serviceLine(), model_.error());
    EXPECT_EQ(model_.workflows()->rows(), sampleWorkflows());
    EXPECT_EQ(model_.checks()->rows(), sampleChecks());

    daemon_.start(StandInServer::healthyDaemon("0.1.5", {}, sampleChecks()));
    refreshAndWait();
    EXPECT_FALSE(model_.hasError());
    EXPECT_EQ(model_.serviceLine(), "Service running (0.1.5)");
    EXPECT_EQ(model_.workflows()->count(), 0);
}

// A refusal or an unexpected reply is no failure: that request's field
// keeps its value, the later requests are still sent and the error clears.
TEST_F(StatusModelTest, ErrorRepliesKeepTheirFieldAndAreNoFailure) {
    daemon_.start(StandInServer::healthyDaemon("0.1.4", sampleWorkflows(), sampleChecks()));
    refreshAndWait();
    daemon_.stop();
    refreshAndWait();
    ASSERT_TRUE(model_.hasError());

    daemon_.start([](const DaemonRequest& request) -> std::optional<DaemonResponse> {
        if (request.as<DaemonRequest::Ping>())
            return DaemonResponse::Ok{};
        if (request.as<DaemonRequest::Status>())
            return DaemonResponse::Error{20, "Root required"};
        return DaemonResponse::Doctor{{{"Only check", true, "fine"}}};
    });
    refreshAndWait();
    EXPECT_FALSE(model_.hasError());
    EXPECT_FALSE(model_.hasDaemonVersion());
    EXPECT_EQ(model_.serviceLine(), "");
    EXPECT_EQ(model_.workflows()->rows(), sampleWorkflows());
    ASSERT_EQ(model_.checks()->count(), 1);
    EXPECT_EQ(daemon_.count<DaemonRequest::Doctor>(), 2u);
}

// The daemon refuses the list (more workflows than one reply lists): its
// message is shown where the list would be, the service still runs, and the
// next list clears it.
TEST_F(StatusModelTest, ARefusedListShowsTheDaemonsMessageUntilAListArrives) {
    const std::string refusal = "Too many workflows for one status reply: 70000 (their rows take more than the "
                                "16 MiB one reply carries); ask for one workflow by its ID";
    daemon_.start([&](const DaemonRequest& request) -> std::optional<DaemonResponse> {
        if (request.as<DaemonRequest::Status>())
            return DaemonResponse::Error{1, refusal};
        return StandInServer::healthyDaemon("0.1.4", {}, sampleChecks())(request);
    });
    refreshAndWait();
    EXPECT_TRUE(model_.hasWorkflowsError());
    EXPECT_EQ(model_.workflowsError().toStdString(), refusal);
    EXPECT_FALSE(model_.hasError());
    EXPECT_EQ(model_.serviceLine(), "Service running (0.1.4)");
    EXPECT_EQ(model_.workflows()->count(), 0);
    EXPECT_EQ(model_.checks()->rows(), sampleChecks());

    daemon_.stop();
    daemon_.start(StandInServer::healthyDaemon("0.1.4", sampleWorkflows(), sampleChecks()));
    refreshAndWait();
    EXPECT_FALSE(model_.hasWorkflowsError());
    EXPECT_EQ(model_.workflowsError(), "");
    EXPECT_EQ(model_.workflows()->rows(), sampleWorkflows());
}

// A reply that does not read ends the refresh with the client's text.
TEST_F(StatusModelTest, AnUnreadableReplyIsAFailure) {
    // The stand-in speaks only proper replies; this server answers the
    // status request with a payload that is no reply at all.
    tallowick::testing::LoopThread loop;
    Listener listener(loop.executor(), testing::daemonSocketPath());
    listener.start([](std::shared_ptr<Connection> connection) {
        connection->start({[](std::string bytes, Reply reply) {
                               if (bytes.find("ping") != std::string::npos)
                                   reply.send(R"({"pong":{"version":1,"daemonVersion":"0.1.4"}})");
                               else
                                   reply.send(R"({"nonsense":{}})");
                           },
                           {}, {}});
    });
    refreshAndWait();
    EXPECT_TRUE(model_.error().startsWith("Invalid reply from daemon: ")) << model_.error().toStdString();
    EXPECT_FALSE(model_.hasDaemonVersion());
    listener.stop();
    loop.stop();
}

// A refresh never blocks the window: while the daemon sits on its reply the
// event loop keeps running, and more refreshes can start; each field ends
// with the reply that arrived last.
TEST_F(StatusModelTest, RefreshesNeverBlockAndMayOverlap) {
    daemon_.start([](const DaemonRequest& request) -> std::optional<DaemonResponse> {
        if (request.as<DaemonRequest::Ping>())
            return std::nullopt;  // held
        if (request.as<DaemonRequest::Status>())
            return DaemonResponse::Status{sampleWorkflows()};
        return DaemonResponse::Doctor{sampleChecks()};
    });
    bool timerFired = false;
    QTimer::singleShot(10, [&] { timerFired = true; });
    model_.refresh();
    model_.refresh();
    EXPECT_TRUE(model_.refreshing());
    ASSERT_TRUE(daemon_.waitForHeld(2));
    EXPECT_TRUE(waitUntil([&] { return timerFired; }));
    EXPECT_EQ(finished_, 0);
    EXPECT_FALSE(model_.hasDaemonVersion());

    EXPECT_EQ(daemon_.release(DaemonResponse::Pong{1, "0.1.4"}), 2u);
    ASSERT_TRUE(waitUntil([&] { return finished_ == 2; }));
    EXPECT_FALSE(model_.refreshing());
    EXPECT_EQ(model_.serviceLine(), "Service running (0.1.4)");
    EXPECT_EQ(model_.workflows()->rows(), sampleWorkflows());
}

// The model may go before its refresh ends: the late replies find nobody
// and change nothing.
TEST(StatusModelLifetime, ARefreshOutlivesItsModel) {
    StandInServer daemon(testing::daemonSocketPath());
    daemon.start([](const DaemonRequest&) -> std::optional<DaemonResponse> { return std::nullopt; });
    DaemonLink link;
    {
        StatusModel model(link);
        model.refresh();
        ASSERT_TRUE(daemon.waitForHeld(1));
    }
    EXPECT_EQ(daemon.release(DaemonResponse::Pong{1, "0.1.4"}), 1u);
    // The status request follows the pong although the model is gone.
    ASSERT_TRUE(daemon.waitForHeld(1));
    daemon.release(DaemonResponse::Status{{}});
    QCoreApplication::processEvents();
}

TEST(StatusModelTexts, LogHintShowsTheCommandAsCodeAndThePathAsIs) {
    DaemonLink link;
    StatusModel model(link);
    const QString hint = model.logHint();
    EXPECT_TRUE(hint.contains("Logs: <code>tallowick logs</code> or ")) << hint.toStdString();
    EXPECT_TRUE(hint.contains(QString::fromStdString(Paths::current().logFile().string()))) << hint.toStdString();
    EXPECT_EQ(model.appVersion().toStdString(), Identity::version);
}

} // namespace
} // namespace tallowick
