#pragma once

// How the synchronous commands of the tool reach the asynchronous library:
// blocking() runs one asynchronous operation to its end, and send() is the
// one exchange with the daemon that the daemon commands share.

#include "TallowickKit/IPC/DaemonClient.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "tallowick_cli/CommandSupport.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace tallowick::cli {

namespace detail {
// Stores the value where blocking() reads it; the values need not have a
// default constructor, which a spawned awaitable<T> would ask for.
template <class T>
asio::awaitable<void> storeResult(asio::awaitable<T> operation, std::optional<T>* slot) {
    T result = co_await std::move(operation);
    slot->emplace(std::move(result));
}
} // namespace detail

// Runs the operation on `loop` on the calling thread until it has finished,
// then returns its value or rethrows its error. There is no time-out. The
// loop is the caller's, made for this operation (and what the caller set up
// on it before), so it never waits for a thread that is blocked here.
template <class T>
T blockingOn(asio::io_context& loop, const std::function<asio::awaitable<T>(asio::any_io_executor)>& operation) {
    std::optional<T> value;
    std::exception_ptr error;
    asio::co_spawn(loop, detail::storeResult(operation(loop.get_executor()), &value),
                   [&error](std::exception_ptr e) { error = e; });
    loop.run();
    if (error) {
        std::rethrow_exception(error);
    }
    if (!value) {
        // The loop ran out of work without an answer: nothing can deliver one.
        throw fail("internal error: the operation ended without a result", 1);
    }
    return std::move(*value);
}

// The same on a private event loop.
//     auto pong = blocking<DaemonResponse>([](asio::any_io_executor ex) -> asio::awaitable<DaemonResponse> {...});
template <class T>
T blocking(std::function<asio::awaitable<T>(asio::any_io_executor)> operation) {
    asio::io_context loop(1);
    return blockingOn<T>(loop, operation);
}

// One exchange with the daemon on a connection of its own: the daemon's
// reply, or the client's failure (no daemon, a reply that does not read) as
// a value. For commands to which a missing daemon is an ordinary answer.
DaemonClientResult tryExchange(const DaemonRequest& request);

// The same, throwing the client's failure (a DaemonClientError). For
// commands that report such a failure themselves.
DaemonResponse exchange(const DaemonRequest& request);

// One exchange with the daemon on a connection of its own. A failed exchange
// (no daemon, a reply that does not read) writes "tallowick: " and the
// client's error text and throws the exit status 50.
DaemonResponse send(const DaemonRequest& request);

// The same for a request its caller has encoded already (to check it).
DaemonResponse sendPayload(std::string payload);

// One exchange with the daemon, and whether its connection reached the
// daemon at all (a failure after that lost a daemon that was there).
struct Exchanged {
    DaemonClientResult result;
    bool reachedDaemon = false;
};
Exchanged exchangeReaching(std::string payload);

// How a caller that waits for a run's end keeps waiting when its daemon
// restarts (an upgrade, a crash and its service starting it again): it
// connects again after 1 s, then waits twice as long before each further
// try, 60 s at the longest, and asks for the same run, for as long as the
// daemon is away less than awayLimitSeconds. The seams let tests move time.
struct RunWait {
    static constexpr double firstDelaySeconds = 1;
    static constexpr double longestDelaySeconds = 60;
    static constexpr double awayLimitSeconds = 300;

    std::function<Exchanged(std::string payload)> exchange = exchangeReaching;
    std::function<void(double seconds)> sleep;  // none: the thread sleeps
    std::function<double()> now;                // none: the monotonic clock
};

// What a request that waits across restarts waits for: the identifier
// asked for again (`result(id, wait)`), and how messages name it.
struct AwaitedWork {
    std::string id;
    // "run <id>", "the completion of workflow 'w'".
    std::string subject;
    // What it did when the daemon went ("waited for its answer"), and when
    // the daemon restarted ("waited").
    std::string whenAway;
    std::string whenRestarted;
};

// Sends the request and returns the daemon's reply. When the daemon goes
// away before it answers, the work is asked for again (RunWait). Fails with
// status 50 when no daemon answers at first, when it stays away past the
// limit, and when the daemon that came back no longer knows the work; the
// message says which.
DaemonResponse sendWaiting(std::string payload, const AwaitedWork& work, const RunWait& how = {});

// The same for a waiting show whose dialog asked for `runID`.
DaemonResponse sendWaitingShow(std::string payload, const std::string& runID, const RunWait& how = {});

// Sends a trigger or completion of a workflow under a new request
// identifier, so that when the daemon restarts while the OnComplete
// actions it started are carried out, the caller waits for them as a
// waiting show waits for its run; fails as sendExpectingSuccess does.
void sendWaitingWorkflowRequest(DaemonRequest request, const std::string& requestID, std::string subject,
                                const RunWait& how = {});

// The exit status for the code of a daemon's error reply: the code itself
// when it is one of the tool's exit codes, else 1. A code of 0 also gives 1,
// so that a refusal never looks like success.
int exitStatusForErrorCode(std::int32_t code);

// Throws the failure for a daemon's error reply: its message after
// "tallowick: ", its code as the exit status.
[[noreturn]] void failWithErrorReply(const DaemonResponse::Error& error);

// Sends a request whose only answer of interest is a refusal: an error reply
// fails as above, every other reply is success.
void sendExpectingSuccess(const DaemonRequest& request);

} // namespace tallowick::cli
