/*
 * Connects the tool's synchronous commands to the daemon: each exchange builds its own
 * single-threaded loop and client and runs one send to its end through blockingOn. The wrappers
 * differ only in how a failure surfaces: as a value, as the client's own exception, or as a fail
 * with status 50. sendWaiting adds a retry loop for waits that outlive a daemon restart, and the
 * error-reply helpers turn a refusal into the tool's exit status.
 */
#include "tallowick_cli/DaemonBridge.hpp"

#include "TallowickKit/IPC/DaemonClient.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <variant>

namespace tallowick::cli {

namespace {

// The tool's own exit statuses, besides 0.
constexpr std::array<std::int32_t, 11> failureStatuses = {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50};
// Every way of getting no reply ends with this status; it is also in failureStatuses, so a daemon
// error code of 50 passes through unchanged.
constexpr int daemonUnreachable = 50;

// Keeps only the reply or the failure; whether the connection ever reached the daemon is dropped.
DaemonClientResult tryExchangePayload(std::string payload) {
    return exchangeReaching(std::move(payload)).result;
}

} // namespace

// One exchange of an encoded request on a connection of its own, closed
// when the client goes.
Exchanged exchangeReaching(std::string payload) {
    asio::io_context loop(1);
    std::optional<DaemonClient> client(std::in_place, loop.get_executor());
    // No daemon listening shows in the connect, which the client makes at
    // once: `version` asks at every call, and is answered without the loop.
    if (std::optional<DaemonClientError> failure = client->failedAtOnce())
        return Exchanged{std::move(*failure), false};
    // The lambda captures client and payload by reference, which holds because blockingOn runs the
    // loop until it has no work left before it returns.
    return blockingOn<Exchanged>(loop, [&client, &payload](asio::any_io_executor) -> asio::awaitable<Exchanged> {
        auto sent = client->trySendPayload(std::move(payload));
        DaemonClientResult result = co_await std::move(sent);
        // Read before the reset below, since the client is gone afterwards.
        const bool reached = client->reachedDaemon();
        // Closed on the loop, before it ends.
        client.reset();
        co_return Exchanged{std::move(result), reached};
    });
}

DaemonResponse sendWaitingShow(std::string payload, const std::string& runID, const RunWait& how) {
    return sendWaiting(std::move(payload), AwaitedWork{runID, "run " + runID, "waited for its answer", "waited"}, how);
}

void sendWaitingWorkflowRequest(DaemonRequest request, const std::string& requestID, std::string subject,
                                const RunWait& how) {
    const DaemonResponse response =
        sendWaiting(XPCCodec::encode(request), AwaitedWork{requestID, std::move(subject), "was under way", "was under way"}, how);
    if (const auto* error = response.as<DaemonResponse::Error>())
        failWithErrorReply(*error);
}

DaemonResponse sendWaiting(std::string payload, const AwaitedWork& work, const RunWait& how) {
    const std::string& runID = work.id;
    auto now = [&how] {
        if (how.now)
            return how.now();
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };
    auto sleep = [&how](double seconds) {
        if (how.sleep)
            how.sleep(seconds);
        else
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    Exchanged exchanged = how.exchange(std::move(payload));
    if (auto* response = std::get_if<DaemonResponse>(&exchanged.result))
        return std::move(*response);
    // A daemon never reached is not retried: the failure is reported at once with status 50.
    if (!exchanged.reachedDaemon)
        throw fail(std::get<DaemonClientError>(exchanged.result).what(), daemonUnreachable);

    // The daemon that took the show went away: it comes back within
    // moments when it restarts, with the run.
    const std::string again = XPCCodec::encode(DaemonRequest(DaemonRequest::Result{runID, true}));
    // Ignoring the time exchanges take, the sleeps run 1, 2, 4, 8, 16, 32, 60, 60, 60 s and a last
    // one cut to the 57 s left of the 300 s limit.
    double awaySince = now();
    double delay = RunWait::firstDelaySeconds;
    std::string lastFailure = std::get<DaemonClientError>(exchanged.result).detail();
    for (;;) {
        const double left = RunWait::awayLimitSeconds - (now() - awaySince);
        if (left <= 0)
            throw fail("Tallowick daemon unreachable: it went away while " + work.subject + " " + work.whenAway +
                           ", and did not come back within " +
                           std::to_string(static_cast<int>(RunWait::awayLimitSeconds)) + " s (" + lastFailure + ")",
                       daemonUnreachable);
        // Never sleeps past the limit, so the last try comes as the time runs out and, if it fails
        // too, the next pass throws.
        sleep(std::min(delay, left));
        delay = std::min(delay * 2, RunWait::longestDelaySeconds);
        // Each retry sends the Result request for the same id, not the original payload.
        exchanged = how.exchange(again);
        if (auto* response = std::get_if<DaemonResponse>(&exchanged.result)) {
            // An error reply with code 30 ends the wait with status 50; any other error reply is
            // returned like a normal answer.
            if (const auto* error = response->as<DaemonResponse::Error>(); error && error->code == 30)
                throw fail("The daemon restarted while " + work.subject + " " + work.whenRestarted +
                               ", and no longer knows it: " +
                               error->message,
                           daemonUnreachable);
            // A Queued reply also ends the wait, pointing the user at the result command to read
            // the answer later.
            if (response->as<DaemonResponse::Queued>())
                throw fail("The daemon restarted while " + work.subject + " " + work.whenRestarted +
                               ", and does not wait for it again; read its answer later with "
                               "'tallowick result " + runID + "'",
                           daemonUnreachable);
            return std::move(*response);
        }
        lastFailure = std::get<DaemonClientError>(exchanged.result).detail();
        // Reached and lost again: it is away from now on.
        if (exchanged.reachedDaemon) {
            // The 300 s limit and the 1 s first delay start over from this loss.
            awaySince = now();
            delay = RunWait::firstDelaySeconds;
        }
    }
}

DaemonClientResult tryExchange(const DaemonRequest& request) {
    // A request that cannot be encoded still goes out, as zero bytes: the
    // daemon answers it as a bad request.
    return tryExchangePayload(XPCCodec::encode(request));
}

// The client's DaemonClientError itself is thrown, not wrapped in a fail with status 50 as send
// does.
DaemonResponse exchange(const DaemonRequest& request) {
    DaemonClientResult result = tryExchange(request);
    if (auto* failure = std::get_if<DaemonClientError>(&result))
        throw std::move(*failure);
    return std::get<DaemonResponse>(std::move(result));
}

DaemonResponse sendPayload(std::string payload) {
    DaemonClientResult result = tryExchangePayload(std::move(payload));
    if (const auto* failure = std::get_if<DaemonClientError>(&result))
        throw fail(failure->what(), daemonUnreachable);
    return std::get<DaemonResponse>(std::move(result));
}

DaemonResponse send(const DaemonRequest& request) {
    return sendPayload(XPCCodec::encode(request));
}

int exitStatusForErrorCode(std::int32_t code) {
    // For example, code 30 gives 30, while code 7 or 0 gives 1.
    return std::find(failureStatuses.begin(), failureStatuses.end(), code) != failureStatuses.end() ? code : 1;
}

void failWithErrorReply(const DaemonResponse::Error& error) {
    throw fail(error.message, exitStatusForErrorCode(error.code));
}

// Any reply that is not an Error, whatever its kind, counts as success and is discarded.
void sendExpectingSuccess(const DaemonRequest& request) {
    const DaemonResponse response = send(request);
    if (const auto* error = response.as<DaemonResponse::Error>()) {
        failWithErrorReply(*error);
    }
}

} // namespace tallowick::cli
