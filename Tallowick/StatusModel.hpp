#pragma once

// The state of one status window: the daemon's version from the last ping it
// answered, the failure that ended the last refresh, the workflow rows of the
// last status reply and the health checks of the last doctor reply. The view
// reads the properties; refresh() asks the daemon again without blocking the
// window. Lives on the main thread; the replies come back to it there.
//
// Like any window on its daemon, it says whether the daemon answered
// (connectedToDaemon), so the view can show the disconnected state.

#include "Tallowick/HealthChecksModel.hpp"
#include "Tallowick/WorkflowRowsModel.hpp"

#include <QObject>
#include <QString>

#include <optional>
#include <string>

namespace tallowick {

class DaemonLink;
struct DaemonResponse;

class StatusModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString daemonVersion READ daemonVersion NOTIFY daemonVersionChanged)
    Q_PROPERTY(bool hasDaemonVersion READ hasDaemonVersion NOTIFY daemonVersionChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(bool connectedToDaemon READ connectedToDaemon NOTIFY connectedToDaemonChanged)
    Q_PROPERTY(QString serviceLine READ serviceLine NOTIFY serviceLineChanged)
    Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
    Q_PROPERTY(QString workflowsError READ workflowsError NOTIFY workflowsErrorChanged)
    Q_PROPERTY(bool hasWorkflowsError READ hasWorkflowsError NOTIFY workflowsErrorChanged)
    Q_PROPERTY(tallowick::WorkflowRowsModel* workflows READ workflows CONSTANT)
    Q_PROPERTY(tallowick::HealthChecksModel* checks READ checks CONSTANT)
    Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
    Q_PROPERTY(QString logHint READ logHint CONSTANT)

public:
    // Asks the daemon through `link`, which must outlive the model's refreshes
    // (the app owns both). No refresh starts here.
    explicit StatusModel(DaemonLink& link, QObject* parent = nullptr);

    // Starts a refresh and returns at once: ping, status of every workflow,
    // doctor, one after another over one client of its own. Overlapping
    // refreshes are allowed; each field ends with the last reply that arrived.
    Q_INVOKABLE void refresh();

    QString daemonVersion() const;
    bool hasDaemonVersion() const { return daemonVersion_.has_value(); }
    QString error() const;
    bool hasError() const { return error_.has_value(); }
    // The daemon answered the last ping and no refresh has failed since.
    bool connectedToDaemon() const { return hasDaemonVersion() && !hasError(); }
    // What the service line says: the failure, else "Service running (…)",
    // else nothing.
    QString serviceLine() const;
    bool refreshing() const { return refreshesRunning_ > 0; }
    // Why the daemon refused the last status request (more workflows than
    // one reply lists, say); empty once a list arrives. The rows keep what
    // they showed.
    QString workflowsError() const;
    bool hasWorkflowsError() const { return workflowsError_.has_value(); }
    WorkflowRowsModel* workflows() { return &workflows_; }
    HealthChecksModel* checks() { return &checks_; }
    // "Version " comes from the view; this is Identity::version.
    QString appVersion() const;
    // Rich text: "Logs: " and "tallowick logs" as code, " or " and the log
    // file of the current layout, escaped.
    QString logHint() const;

    // The steps of a refresh as their replies arrive; public so that tests
    // can play a refresh without a daemon.
    void receivedPing(const DaemonResponse& reply);
    void receivedStatus(const DaemonResponse& reply);
    void receivedDoctor(const DaemonResponse& reply);
    void refreshSucceeded();
    void refreshFailed(const std::string& description);
    void refreshStarted();

signals:
    void daemonVersionChanged();
    void errorChanged();
    void connectedToDaemonChanged();
    void serviceLineChanged();
    void refreshingChanged();
    void workflowsErrorChanged();
    // A refresh ended, after its last update (tests wait for it).
    void refreshFinished();

private:
    void setDaemonVersion(std::optional<std::string> version);
    void setError(std::optional<std::string> error);
    void setWorkflowsError(std::optional<std::string> error);
    // Emits the derived signals when what they show changed.
    template <class Change>
    void changing(Change change);
    void refreshEnded();

    DaemonLink& link_;
    std::optional<std::string> daemonVersion_;
    std::optional<std::string> error_;
    std::optional<std::string> workflowsError_;
    WorkflowRowsModel workflows_;
    HealthChecksModel checks_;
    int refreshesRunning_ = 0;
};

} // namespace tallowick
