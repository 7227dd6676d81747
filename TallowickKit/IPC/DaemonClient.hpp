#pragma once

// The client with which the command-line tool and the status app send one
// DaemonRequest and wait for its DaemonResponse. One connection per client,
// opened at construction; sends may overlap and each gets its own reply.
// There is no time-out and no retry: a send ends with the daemon's reply or
// with the error that ended the connection.
//
//     DaemonClient client(co_await asio::this_coro::executor);
//     DaemonResponse pong = co_await client.send(DaemonRequest::Ping{});
//
// An agent's client is two-way: it also receives the daemon's requests over
// the same connection and hears when the connection is lost.
//
//     DaemonClient client(executor, DaemonClientHandlers{
//         .onRequest = [](std::string payload, Reply reply) { ... reply.send(answer); },
//         .onLost = [](const std::string& reason) { ... },
//         .lostReplyPayload = XPCCodec::encode(AgentResponse{AgentResponse::Error{"internal error"}})});

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/Model/Error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <sys/types.h>

namespace tallowick {

class DaemonClientError : public Error {
public:
    enum class Kind { unreachable, badReply };

    // "Tallowick daemon unreachable: " + what the transport reported.
    static DaemonClientError unreachable(std::string detail);
    // "Invalid reply from daemon: " + why the reply did not read.
    static DaemonClientError badReply(std::string detail);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    DaemonClientError(Kind kind, std::string_view prefix, std::string detail)
        : Error(prefix, detail), kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

// How one send ended: the daemon's reply, or why there is none.
using DaemonClientResult = std::variant<DaemonResponse, DaemonClientError>;

// What a two-way client reports. Both run on the connection's strand.
struct DaemonClientHandlers {
    // A request from the daemon. A Reply dropped unanswered sends
    // lostReplyPayload, so the daemon is never left waiting.
    std::function<void(std::string payload, Reply reply)> onRequest;
    // The connection could not be made or has ended; called once, after
    // every pending send has failed.
    std::function<void(const std::string& reason)> onLost;
    // Empty: the connection's default.
    std::string lostReplyPayload;
};

class DaemonClient {
public:
    // The daemon of this installation: its socket for the service name of
    // the current mode; outside development mode the daemon must run as
    // root. Never fails: a problem shows when a request is sent.
    explicit DaemonClient(asio::any_io_executor executor, DaemonClientHandlers handlers = {});

    // A daemon listening at `socketPath`, optionally required to run as
    // `requiredServerUID`.
    DaemonClient(asio::any_io_executor executor, std::string socketPath, std::optional<uid_t> requiredServerUID,
                 DaemonClientHandlers handlers = {});

    // Closes the connection; sends still pending fail as unreachable.
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    // Closes the connection now; sends still pending, and any later send,
    // fail as unreachable. Lets an owner that shuts down end exchanges that
    // would otherwise wait for ever.
    void close();

    // Whether the connection reached the daemon (connected, and to the
    // server it must be): a send that fails afterwards lost a daemon that
    // was there, rather than finding none. Ask once a send has ended, on
    // the executor's thread.
    bool reachedDaemon() const;

    // The failure every send of this client ends with, when it is known
    // from construction: a socket location that was refused, or a connect
    // that failed at once (no daemon listening). A caller that asks the
    // daemon at every start (the tool's version command) answers itself
    // with it, without running an event loop for the send.
    std::optional<DaemonClientError> failedAtOnce() const;

    // Throws DaemonClientError. A refusal by the daemon is a normal
    // DaemonResponse::Error. The client must outlive the send.
    asio::awaitable<DaemonResponse> send(DaemonRequest request);

    // The same for a payload that is already encoded (an empty one too).
    asio::awaitable<DaemonResponse> sendPayload(std::string payload);

    // Like send(), with the failure as a value instead of an exception: for
    // callers to whom a missing daemon is an ordinary answer (the tool's
    // version command asks at every call), so that it costs no unwinding.
    asio::awaitable<DaemonClientResult> trySend(DaemonRequest request);
    asio::awaitable<DaemonClientResult> trySendPayload(std::string payload);

private:
    void start(asio::any_io_executor executor, DaemonClientHandlers handlers);
    // The reply of one send read, or why the send failed.
    static DaemonClientResult outcome(SendResult sent);

    std::shared_ptr<Connection> connection_;
    std::optional<uid_t> requiredServerUID_;
    // A socket location that had to be refused; every send reports it.
    std::optional<std::string> setupError_;
};

} // namespace tallowick
