/*
 * Drives the status window. refresh() counts a running refresh and starts refreshOnce on the
 * DaemonLink's thread; refreshOnce sends ping, status and doctor over one client and posts each
 * reply to the main thread as it arrives. The received* handlers update the stored fields and
 * child models, then refreshSucceeded or refreshFailed ends the refresh, lowering the running
 * count and emitting refreshFinished. Each setter emits only on a real change, and changing()
 * compares connectedToDaemon and serviceLine before and after a change so that their signals fire
 * only when what they show differs.
 */
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/System/Identity.hpp"

#include "Tallowick/StatusModel.hpp"

#include "Tallowick/DaemonLink.hpp"
#include "TallowickUI/Markdown/InlineMarkdown.hpp"

#include <QPointer>

namespace tallowick {
namespace {

// One refresh over its own client. Each reply goes to the window as soon as
// it arrives; a failed send ends the refresh there. Arguments by value: the
// frame outlives the call that started it.
asio::awaitable<void> refreshOnce(DaemonClient& client, QPointer<StatusModel> model) {
    // A throw from any send skips the remaining sends; replies already posted stay shown.
    try {
        DaemonResponse pong = co_await client.send(DaemonRequest::Ping{});
        postToMainThread(model, [pong](StatusModel& m) { m.receivedPing(pong); });
        DaemonResponse status = co_await client.send(DaemonRequest::Status{});
        postToMainThread(model, [status](StatusModel& m) { m.receivedStatus(status); });
        DaemonResponse doctor = co_await client.send(DaemonRequest::Doctor{});
        postToMainThread(model, [doctor](StatusModel& m) {
            m.receivedDoctor(doctor);
            // Posted in the same call as the doctor reply, so refreshFinished comes after the last
            // update.
            m.refreshSucceeded();
        });
    } catch (const std::exception& failure) {
        // DaemonClientError's text is the description the window shows.
        postToMainThread(model, [description = std::string(failure.what())](StatusModel& m) {
            // refreshFailed also clears the daemon version, so connectedToDaemon turns false even
            // if this refresh's ping was answered.
            m.refreshFailed(description);
        });
    }
}

} // namespace

StatusModel::StatusModel(DaemonLink& link, QObject* parent)
    : QObject(parent), link_(link), workflows_(this), checks_(this) {}

void StatusModel::refresh() {
    // Counted before the exchange starts, so refreshing is already true when refresh() returns.
    refreshStarted();
    QPointer<StatusModel> self(this);
    link_.start([self](DaemonClient& client) { return refreshOnce(client, self); });
}

QString StatusModel::daemonVersion() const {
    return daemonVersion_ ? QString::fromStdString(*daemonVersion_) : QString();
}

QString StatusModel::error() const {
    return error_ ? QString::fromStdString(*error_) : QString();
}

QString StatusModel::workflowsError() const {
    return workflowsError_ ? QString::fromStdString(*workflowsError_) : QString();
}

QString StatusModel::serviceLine() const {
    // A failure wins over a version: error "x" with version "0.1.4" gives "x"; no error with
    // "0.1.4" gives "Service running (0.1.4)".
    if (error_)
        return QString::fromStdString(*error_);
    if (daemonVersion_)
        return QStringLiteral("Service running (%1)").arg(QString::fromStdString(*daemonVersion_));
    return {};
}

QString StatusModel::appVersion() const {
    return QString::fromUtf8(Identity::version.data(), static_cast<qsizetype>(Identity::version.size()));
}

QString StatusModel::logHint() const {
    // The fixed prefix is read as Markdown so the backticks become code; if reading fails the
    // prefix is dropped and only the path remains.
    std::vector<InlineSpan> spans = InlineMarkdown::read("Logs: `tallowick logs` or ").value_or(std::vector<InlineSpan>{});
    // The path is shown as it is, never read as Markdown.
    InlineSpan path;
    // Built as a span directly rather than through read(), so backticks or asterisks in the path
    // are not taken as Markdown.
    path.text = Paths::current().logFile().string();
    spans.push_back(std::move(path));
    return QString::fromStdString(InlineMarkdown::toRichText(spans));
}

void StatusModel::receivedPing(const DaemonResponse& reply) {
    // A reply other than Pong leaves the stored version as it was.
    if (const auto* pong = reply.as<DaemonResponse::Pong>())
        changing([&] { setDaemonVersion(pong->daemonVersion); });
}

void StatusModel::receivedStatus(const DaemonResponse& reply) {
    if (const auto* status = reply.as<DaemonResponse::Status>()) {
        // Rows change only on a Status reply; an Error reply keeps the previous rows and sets
        // workflowsError.
        workflows_.setRows(status->workflows);
        setWorkflowsError(std::nullopt);
    } else if (const auto* refused = reply.as<DaemonResponse::Error>()) {
        // Said where the list would be, so that an empty table does not
        // read as "no workflows".
        setWorkflowsError(refused->message);
    }
}

void StatusModel::receivedDoctor(const DaemonResponse& reply) {
    // Any other reply keeps the previous checks.
    if (const auto* doctor = reply.as<DaemonResponse::Doctor>())
        checks_.setRows(doctor->checks);
}

void StatusModel::refreshSucceeded() {
    changing([&] { setError(std::nullopt); });
    // Ended after the change, so refreshFinished follows the final state.
    refreshEnded();
}

void StatusModel::refreshFailed(const std::string& description) {
    changing([&] {
        setError(description);
        setDaemonVersion(std::nullopt);
    });
    // Version and error change inside one changing() call, so the derived signals fire at most
    // once.
    refreshEnded();
}

void StatusModel::refreshStarted() {
    // Emits only on the step from zero to one; two overlapping refreshes emit once at the start
    // and once when both have ended.
    if (++refreshesRunning_ == 1)
        emit refreshingChanged();
}

void StatusModel::refreshEnded() {
    // The guard keeps the count from going below zero when an end arrives without a matching
    // start, as a test playing replies can cause.
    if (refreshesRunning_ > 0 && --refreshesRunning_ == 0)
        emit refreshingChanged();
    emit refreshFinished();
}

template <class Change>
void StatusModel::changing(Change change) {
    // Snapshots the derived values so that only a real difference emits their signals.
    const bool connected = connectedToDaemon();
    const QString line = serviceLine();
    change();
    if (connected != connectedToDaemon())
        emit connectedToDaemonChanged();
    if (line != serviceLine())
        emit serviceLineChanged();
}

void StatusModel::setDaemonVersion(std::optional<std::string> version) {
    // Equal values (both empty, or the same string) emit nothing; the other setters follow the
    // same rule.
    if (daemonVersion_ == version)
        return;
    daemonVersion_ = std::move(version);
    emit daemonVersionChanged();
}

void StatusModel::setWorkflowsError(std::optional<std::string> error) {
    if (workflowsError_ == error)
        return;
    workflowsError_ = std::move(error);
    emit workflowsErrorChanged();
}

void StatusModel::setError(std::optional<std::string> error) {
    if (error_ == error)
        return;
    error_ = std::move(error);
    emit errorChanged();
}

} // namespace tallowick
