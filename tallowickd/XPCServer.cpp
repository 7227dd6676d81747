#include "tallowickd/XPCServer.hpp"

#include "TallowickKit/IPC/Messages.hpp"
#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/UUID.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <malloc.h>

#include <mutex>

namespace tallowick {

namespace {

// The state of one connection. Only the link identifier changes, and it is
// read and written under its lock (the connection's end may race with a
// hello still registering).
struct ConnectionHandler {
    std::weak_ptr<Connection> connection;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<XPCServer::MemoryTrim> trim;
    Caller caller;
    LockedValue<std::optional<std::string>> linkID;
    LockedValue<bool> acknowledged{false};
    // The connection's share of its user's quota; given back when it ends,
    // even while a request of it still runs.
    std::optional<ConnectionQuota::Place> place;
    std::mutex placeLock;

    // What the connection holds (its read buffer, replies not yet read)
    // changes by `change` bytes; refused when its user, or all users, may
    // not hold that much more.
    ConnectionQuota::Refusal holdBytes(std::ptrdiff_t change)
    {
        std::lock_guard guard(placeLock);
        if (!place)
            return ConnectionQuota::Refusal::none;
        if (change < 0) {
            place->giveBytes(static_cast<std::size_t>(-change));
            return ConnectionQuota::Refusal::none;
        }
        return place->takeBytes(static_cast<std::size_t>(change));
    }

    void registeredAgent()
    {
        std::lock_guard guard(placeLock);
        if (place)
            place->becomeAgent();
    }

    void disconnected()
    {
        {
            std::lock_guard guard(placeLock);
            if (place)
                place->release();
        }
        if (trim)
            asio::post(engine->executor(), [trim = trim, engine = engine] { trim->connectionEnded(*engine); });
        const std::optional<std::string> id = linkID.exchange(std::nullopt);
        if (!id)
            return;
        asio::post(engine->executor(), [engine = engine, id = *id] { engine->unregister(id); });
    }
};

DaemonResponse error(std::int32_t code, std::string message)
{
    return DaemonResponse(DaemonResponse::Error{code, std::move(message)});
}

constexpr std::size_t mebibyte = 1024 * 1024;

// "64 MiB", "900 KiB": a size for the log, rounded up.
std::string sizeText(std::size_t bytes)
{
    constexpr std::size_t kibibyte = 1024;
    if (bytes >= mebibyte)
        return std::to_string((bytes + mebibyte - 1) / mebibyte) + " MiB";
    return std::to_string((bytes + kibibyte - 1) / kibibyte) + " KiB";
}

// Writes a line about a user's connections when the quota lets it (once
// per topic while the user is connected, at a bounded rate overall), saying
// how many such lines were left out before it.
void logWhenAllowed(Engine& engine, ConnectionQuota::LogPermit permit, std::string line)
{
    if (!permit.write)
        return;
    if (permit.leftOut > 0)
        line += " (" + std::to_string(permit.leftOut) + " such lines left out before this one)";
    engine.log().log(LogLevel::error, LogCategory::xpc, line);
}

void logAboutUser(Engine& engine, ConnectionQuota* quota, std::optional<std::uint32_t> uid,
                  ConnectionQuota::Topic topic, std::string line)
{
    const ConnectionQuota::LogPermit permit =
        quota ? quota->mayLog(uid, topic, engine.clock().now().secondsSinceReference)
              : ConnectionQuota::LogPermit{true, 0};
    logWhenAllowed(engine, permit, std::move(line));
}

// The logind session of the peer's process; none when it is in none.
asio::awaitable<std::optional<SeatSession>> sessionOfPeerProcess(const Engine& engine, Caller caller)
{
    auto lookup = engine.platform().sessionOfProcess;
    if (!lookup)
        co_return std::nullopt;
    auto work = [lookup, pid = caller.pid] { return lookup(pid); };
    co_return co_await runBlocking(std::move(work));
}

// For a peer whose process is in no session (started by the user's systemd
// manager): the graphical session of the peer's user, found from the
// connection's uid, never from what the peer says.
asio::awaitable<std::optional<SeatSession>> graphicalSessionOfPeerUser(const Engine& engine, Caller caller)
{
    auto lookup = engine.platform().graphicalSessionOfUser;
    if (!lookup)
        co_return std::nullopt;
    auto work = [lookup, uid = caller.uid] { return lookup(uid); };
    std::optional<SeatSession> session = co_await runBlocking(std::move(work));
    if (session && session->uid != caller.uid)
        session.reset();
    co_return session;
}

// Whether a process may serve the login window: root, a process in a logind
// session of class "greeter", or a process in no session whose user's
// graphical session is the greeter's.
asio::awaitable<bool> mayServeLoginWindow(const Engine& engine, Caller caller)
{
    if (caller.uid == 0)
        co_return true;
    std::optional<SeatSession> session = co_await sessionOfPeerProcess(engine, caller);
    if (!session)
        session = co_await graphicalSessionOfPeerUser(engine, caller);
    co_return XPCServer::mayServeLoginWindow(caller, session);
}

// "<uid>-<logind session>" of the process, when the session is the
// caller's own (a process of another user, "sudo -u" inside someone's
// session or a pid reused since the connect, is not named by that
// session); the hello's own claim only in development mode; else the
// user's graphical session; else "<uid>-<pid>".
asio::awaitable<std::string> auditSessionOf(const Engine& engine, Caller caller,
                                            const std::optional<std::string>& claimed)
{
    const std::optional<SeatSession> own = co_await sessionOfPeerProcess(engine, caller);
    if (own && own->uid == caller.uid)
        co_return std::to_string(caller.uid) + "-" + own->id;
    if (claimed && Identity::isDevMode())
        co_return *claimed;
    const std::optional<SeatSession> graphical = co_await graphicalSessionOfPeerUser(engine, caller);
    if (graphical)
        co_return std::to_string(caller.uid) + "-" + graphical->id;
    co_return std::to_string(caller.uid) + "-" + std::to_string(caller.pid);
}

asio::awaitable<std::optional<DaemonResponse>> hello(std::shared_ptr<ConnectionHandler> handler, AgentHello hello)
{
    const std::shared_ptr<Engine> engine = handler->engine;
    const Caller caller = handler->caller;
    hello.uid = caller.uid;
    hello.pid = caller.pid;
    const bool mayServe = hello.session != SessionKind::loginwindow || co_await mayServeLoginWindow(*engine, caller);
    if (!mayServe) {
        engine->log().log(LogLevel::error, LogCategory::xpc,
                          "Refusing a login-window agent outside the login window: uid=" + std::to_string(caller.uid) +
                              " pid=" + std::to_string(caller.pid));
        co_return error(20, "Login-window agents must run in the login window's session");
    }
    if (hello.session == SessionKind::aqua) {
        // The name comes from the user database, not from the agent.
        auto lookup = engine->platform().userName;
        std::optional<std::string> name;
        if (lookup) {
            auto work = [lookup, uid = caller.uid] { return lookup(uid); };
            name = co_await runBlocking(std::move(work));
        }
        hello.user = name;
    }
    const std::string auditSession = co_await auditSessionOf(*engine, caller, hello.auditSession);
    const std::shared_ptr<Connection> connection = handler->connection.lock();
    if (!connection)
        co_return std::nullopt;
    auto link = std::make_shared<AgentLink>(randomUUID(), connection, std::move(hello), engine->clock().now());
    handler->linkID.set(link->id());
    co_await engine->registerAgent(link, auditSession);
    const HelloAck ack = engine->helloAck();
    handler->acknowledged.set(true);
    handler->registeredAgent();
    co_return DaemonResponse(DaemonResponse::HelloAcknowledged{ack});
}

asio::awaitable<std::optional<DaemonResponse>> dispatch(std::shared_ptr<ConnectionHandler> handler,
                                                        DaemonRequest request)
{
    const std::shared_ptr<Engine> engine = handler->engine;
    const Caller caller = handler->caller;
    if (const auto* h = request.as<DaemonRequest::Hello>())
        co_return co_await hello(handler, h->hello);
    if (const auto* report = request.as<DaemonRequest::SessionEventReport>()) {
        if (!handler->acknowledged.get())
            co_return error(20, "Hello required");
        co_await engine->sessionEvent(report->event, caller);
        co_return DaemonResponse(DaemonResponse::Ok{});
    }
    if (const auto* relayed = request.as<DaemonRequest::Log>()) {
        if (!handler->acknowledged.get())
            co_return error(20, "Hello required");
        LogEvent event = relayed->event;
        event.process = "agent[" + std::to_string(caller.pid) + "]";
        engine->log().emit(event, false);
        co_return DaemonResponse(DaemonResponse::Ok{});
    }
    if (const auto* show = request.as<DaemonRequest::Show>())
        co_return co_await engine->show(show->request, caller);
    if (const auto* result = request.as<DaemonRequest::Result>())
        co_return co_await engine->result(result->runID, caller);
    if (const auto* trigger = request.as<DaemonRequest::Trigger>())
        co_return co_await engine->manualTrigger(trigger->workflowID, caller);
    // Results are named before use: GCC 12 mishandles temporaries that
    // span a co_await inside one expression.
    if (const auto* status = request.as<DaemonRequest::Status>())
        co_return co_await engine->statusReply(status->workflowID);
    if (const auto* reset = request.as<DaemonRequest::Reset>())
        co_return co_await engine->reset(reset->workflowID, caller);
    if (const auto* complete = request.as<DaemonRequest::Complete>())
        co_return co_await engine->complete(complete->workflowID, caller);
    if (request.as<DaemonRequest::Reload>()) {
        if (!caller.isPrivileged())
            co_return error(20, "Root required");
        co_await engine->reloadConfig("requested");
        co_return DaemonResponse(DaemonResponse::Ok{});
    }
    if (request.as<DaemonRequest::Doctor>()) {
        std::vector<DoctorCheck> checks = co_await engine->doctor();
        co_return DaemonResponse(DaemonResponse::Doctor{std::move(checks)});
    }
    co_return DaemonResponse(DaemonResponse::Pong{tallowickXPCVersion, std::string(Identity::version)});
}

// Every reply reads: text that is not UTF-8 (from a file or a name the
// daemon quotes) is repaired rather than leave the payload empty.
std::string encodeReply(const DaemonResponse& response)
{
    std::string payload = XPCCodec::encode(response);
    return payload.empty() ? XPCCodec::encodeRepairingText(response) : payload;
}

asio::awaitable<void> handle(std::shared_ptr<ConnectionHandler> handler, DaemonRequest request, Reply reply)
{
    const std::optional<DaemonResponse> response = co_await dispatch(std::move(handler), std::move(request));
    // No response: the connection went away; nobody is left to answer.
    if (response)
        reply.send(XPCServer::replyPayload(*response));
}

std::string refusalMessage(const ConnectionQuota& quota, ConnectionQuota::Refusal refusal, Caller caller)
{
    if (refusal == ConnectionQuota::Refusal::userLimit)
        return "Too many connections from uid " + std::to_string(caller.uid) + ": at most " +
               std::to_string(quota.limits().perUser) + " at a time";
    return "Too many connections from users other than root, and uid " + std::to_string(caller.uid) +
           " holds as many as any: try again later";
}

// Ends a connection chosen to make room for another user's, telling its
// peer why.
ConnectionQuota::Evict evictor(std::shared_ptr<Engine> engine, std::weak_ptr<ConnectionQuota> quota,
                               std::weak_ptr<Connection> connection)
{
    return [engine, quota, connection](const ConnectionQuota::Eviction& eviction) {
        const std::string victim = "uid " + std::to_string(eviction.uid);
        const std::string held = eviction.over == ConnectionQuota::Eviction::Over::connections
                                     ? "holds the most connections (" + std::to_string(eviction.held) + ")"
                                     : "holds the most bytes (" + sizeText(eviction.held) + ")";
        if (const auto shared = quota.lock())
            logAboutUser(*engine, shared.get(), eviction.uid, ConnectionQuota::Topic::eviction,
                         "Closing a connection of " + victim + ", which " + held + ", to make room for uid " +
                             std::to_string(eviction.forUID) + " (logged once while the user stays connected)");
        if (const auto closing = connection.lock())
            closing->refuse(XPCCodec::encode(
                error(20, "Too many connections from users other than root: this one of " + victim +
                              " was closed to make room for another user's")));
    };
}

// Turns the connection away when there is no room for it; else its place.
std::optional<ConnectionQuota::Place> admit(const std::shared_ptr<Engine>& engine,
                                            const std::shared_ptr<ConnectionQuota>& quota,
                                            const std::shared_ptr<Connection>& connection, Caller caller)
{
    ConnectionQuota::Admission admission = quota->admit(caller, engine->clock().now().secondsSinceReference,
                                                        evictor(engine, quota, connection));
    if (admission.place)
        return std::move(admission.place);
    const std::string message = refusalMessage(*quota, admission.refusal, caller);
    logWhenAllowed(*engine, admission.log,
                   "Refusing connections: " + message + " (logged once while the user stays connected)");
    connection->refuse(XPCCodec::encode(error(20, message)));
    return std::nullopt;
}

// The line said when a connection is closed over the bytes it would hold.
std::string overBudgetLine(const ConnectionQuota& quota, Caller caller, Connection::Held what,
                           ConnectionQuota::Refusal refusal)
{
    const std::string held = what == Connection::Held::arrivingFrames ? "unfinished frames" : "unread replies";
    const std::string connection = "Closing a connection of uid " + std::to_string(caller.uid) + ": ";
    if (refusal == ConnectionQuota::Refusal::userLimit)
        return connection + "the user's " + held + " would hold more than " +
               sizeText(quota.limits().bytesPerUser) + " (logged once while the user stays connected)";
    return connection + "users other than root would hold more than " + sizeText(quota.limits().bytesOverall) +
           " in unfinished frames and unread replies, and the user holds the most (logged once while the user "
           "stays connected)";
}

} // namespace

std::string XPCServer::replyPayload(const DaemonResponse& response, std::size_t limit)
{
    std::string payload = encodeReply(response);
    if (payload.size() <= limit)
        return payload;
    return encodeReply(error(1, "Reply too large: " + std::to_string((payload.size() + mebibyte - 1) / mebibyte) +
                                    " MiB (at most " + std::to_string(maxFrameLength / mebibyte) + " MiB)"));
}

bool XPCServer::mayServeLoginWindow(Caller caller, const std::optional<SeatSession>& session)
{
    return caller.uid == 0 || (session && session->uid == caller.uid && session->sessionClass == "greeter");
}

XPCServer::XPCServer(std::shared_ptr<Engine> engine, std::filesystem::path socketPath, ListenerOptions options)
    : engine_(std::move(engine)), listener_(engine_->executor(), std::move(socketPath), std::move(options))
{
}

void XPCServer::MemoryTrim::connectionEnded(const Engine& engine)
{
    // Each connection's buffers come from the heap; after a crowd has gone
    // the allocator keeps those pages unless asked to give them back.
    timer = engine.clock().startTimer(engine.executor(), settleSeconds, [] { ::malloc_trim(0); });
}

void XPCServer::start()
{
    std::shared_ptr<Engine> engine = engine_;
    std::shared_ptr<MemoryTrim> trim = trim_;
    std::shared_ptr<ConnectionQuota> quota = quota_;
    listener_.start([engine, trim, quota](std::shared_ptr<Connection> connection) {
                        serve(engine, std::move(connection), trim, quota);
                    },
                    [engine, quota](const std::string& reason) {
                        // Any local program may knock: at a bounded rate.
                        logAboutUser(*engine, quota.get(), std::nullopt, ConnectionQuota::Topic::refusal,
                                     "Refused a connection: " + reason);
                    });
}

void XPCServer::serve(const std::shared_ptr<Engine>& engine, std::shared_ptr<Connection> connection,
                      std::shared_ptr<MemoryTrim> trim, std::shared_ptr<ConnectionQuota> quota)
{
    // Without the kernel's record the caller is nobody in particular, never root.
    const Caller caller = connection->peer() ? Caller::from(*connection->peer()) : Caller{65534, -1};
    std::optional<ConnectionQuota::Place> place;
    if (quota) {
        place = admit(engine, quota, connection, caller);
        if (!place)
            return;
    }
    auto handler = std::make_shared<ConnectionHandler>();
    handler->trim = std::move(trim);
    handler->connection = connection;
    handler->engine = engine;
    handler->caller = caller;
    handler->place = std::move(place);
    connection->setFrameDeadline(engine->clock(), frameDeadlineSeconds, [engine, quota, caller] {
        logAboutUser(*engine, quota.get(), caller.uid, ConnectionQuota::Topic::overdueFrame,
                     "Closing a connection of uid " + std::to_string(caller.uid) + ": a frame was not complete " +
                         std::to_string(static_cast<int>(frameDeadlineSeconds)) +
                         " s after it began (logged once while the user stays connected)");
    });
    // Root too: what a connection holds for a peer that does not read is
    // bounded for everybody; only the budgets spare privileged callers.
    connection->limitRequests({requestsInFlightPerConnection, unsentBytesBeforeWaiting});
    connection->setSendDeadline(engine->clock(), unreadRepliesDeadlineSeconds, [engine, quota, caller] {
        logAboutUser(*engine, quota.get(), caller.uid, ConnectionQuota::Topic::unreadReplies,
                     "Closing a connection of uid " + std::to_string(caller.uid) + ": it read none of its replies for " +
                         std::to_string(static_cast<int>(unreadRepliesDeadlineSeconds)) +
                         " s (logged once while the user stays connected)");
    });
    if (quota)
        connection->setMemoryBudget([handler, quota, caller](Connection::Held what, std::ptrdiff_t change) {
            const ConnectionQuota::Refusal refusal = handler->holdBytes(change);
            if (refusal == ConnectionQuota::Refusal::none)
                return true;
            logAboutUser(*handler->engine, quota.get(), caller.uid, ConnectionQuota::Topic::overBudget,
                         overBudgetLine(*quota, caller, what, refusal));
            return false;
        });
    ConnectionHandlers handlers;
    handlers.onRequest = [handler](std::string payload, Reply reply) {
        DaemonRequest request = DaemonRequest::Ping{};
        try {
            request = XPCCodec::decode<DaemonRequest>(payload);
        } catch (const std::exception& failure) {
            reply.send(encodeReply(error(30, std::string("Bad request: ") + failure.what())));
            return;
        }
        handler->engine->spawn("Request " + std::string(request.caseName()),
                               handle(handler, std::move(request), std::move(reply)));
    };
    handlers.onClose = [handler](const std::string&) { handler->disconnected(); };
    connection->start(std::move(handlers));
}

} // namespace tallowick
