#include "tallowickd/PeerService.hpp"

#include "tallowickd/HeapMeter.hpp"
#include "tallowickd/ReplyPayload.hpp"

#include "TallowickKit/IPC/Messages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/UUID.hpp"

#include <malloc.h>

#include <asio/post.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <utility>
#include <variant>

namespace tallowick {

namespace {

constexpr std::size_t mebibyte = 1024 * 1024;

DaemonResponse error(std::int32_t code, std::string message)
{
    return DaemonResponse(DaemonResponse::Error{code, std::move(message)});
}

// "64 MiB", "1.4 MiB", "900 KiB": a size for messages, rounded up, to a
// tenth of a mebibyte below ten.
std::string sizeText(std::size_t bytes)
{
    constexpr std::size_t kibibyte = 1024;
    if (bytes >= 10 * mebibyte || bytes % mebibyte == 0)
        return std::to_string((bytes + mebibyte - 1) / mebibyte) + " MiB";
    if (bytes >= mebibyte) {
        const std::size_t tenths = (bytes * 10 + mebibyte - 1) / mebibyte;
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
    }
    return std::to_string((bytes + kibibyte - 1) / kibibyte) + " KiB";
}

// What a request holds from its admission until its reply has been written
// or dropped; it rides with the request's Reply. Its charge is shared with
// the engine, which moves the part that a request leaves behind (a dialog
// to show) to a holding of its own.
struct Ticket {
    std::shared_ptr<Ledger::Charge> charge;
    // Of the charge, the room to read a short request, and the room of a
    // status list's rows beyond an ordinary reply's.
    std::size_t readingRoom = 0;
    std::size_t listRoom = 0;
    // Held while its reply carries a person's answer charged whatever its
    // user holds: one such reply per user at a time.
    std::shared_ptr<void> answerInFlight;
};

// How reading a payload into a request ended: the request and what it holds
// on the heap, or why there is none; `tooLarge` when it would have taken
// more than it was given.
struct Reading {
    std::optional<DaemonRequest> request;
    std::int64_t heldBytes = 0;
    std::string failure;
    bool tooLarge = false;
};

// Reads a payload with at most `room` bytes of heap beyond what the thread
// holds now, measured: `heldBytes` is what the request holds once read
// (less the payload's text when it is given up). `consume`: the text is
// given up once its values are read.
Reading readWithin(std::string payload, std::string_view view, std::size_t room, bool consume)
{
    Reading reading;
    HeapMeter::Limit limit(room);
    try {
        reading.request = consume ? XPCCodec::decodeConsuming<DaemonRequest>(std::move(payload))
                                  : XPCCodec::decode<DaemonRequest>(view);
        reading.heldBytes = limit.held();
    } catch (const std::exception& error) {
        reading.tooLarge = limit.reached();
        // What is said of a failure is made beyond the bound: the innermost
        // limit applies.
        HeapMeter::Limit lifted(std::numeric_limits<std::size_t>::max() / 4);
        reading.failure = "Bad request: " + std::string(error.what());
    }
    return reading;
}

// The answer a dispatched request makes: a reply to encode, one encoded
// already (shared with others), or none (nobody is left to answer).
using Answer = std::variant<std::monostate, DaemonResponse, SharedPayload>;

// Reads a payload within what its request is charged beyond `fixed` (none:
// a privileged caller's, read without a bound), and, for one that takes
// more, or a large one given nothing to read it in, with all its user has
// free (`share` at the most) too. The charge ends as `fixed` and what the
// values hold, less the text when it is given up. `who`: "uid N", for the
// refusal. Any thread.
Reading readCharged(std::string payload, std::string_view view, Ledger::Charge* charge, std::size_t fixed,
                    std::size_t share, bool consume, const std::string& who)
{
    if (!charge)
        return readWithin(std::move(payload), view, std::numeric_limits<std::size_t>::max() / 4, consume);
    const std::size_t size = consume ? payload.size() : view.size();
    std::size_t room = charge->bytes() - std::min(charge->bytes(), fixed);
    if (room == 0)
        room = charge->growBy(share);
    Reading reading = readWithin(std::move(payload), view, room, consume);
    if (!consume && reading.tooLarge) {
        if (const std::size_t more = charge->growBy(share); more > 0) {
            room += more;
            reading = readWithin(std::string(), view, room, false);
        }
    }
    if (reading.tooLarge)
        reading.failure = "Request too large: reading it takes more than " + sizeText(room) +
                          " of the daemon's memory, " +
                          (fixed + room >= share
                               ? "and " + who + " may hold " + sizeText(share) + " in all"
                               : "all that " + who + " has free now (it may hold " + sizeText(share) +
                                     "; its requests under way and dialogs waiting to be shown hold the rest)");
    // A text given up came off the measure with its bytes.
    const std::int64_t held = std::max(reading.heldBytes, -static_cast<std::int64_t>(consume ? size : 0));
    charge->resize(static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(fixed) + held)));
    return reading;
}

} // namespace

struct PeerService::Peer : std::enable_shared_from_this<Peer> {
    std::shared_ptr<PeerService> service;
    std::weak_ptr<Connection> connection;
    Caller caller;
    std::uint64_t serial = 0;
    // Null for privileged callers, who are not counted.
    std::unique_ptr<Ledger::Place> place;
    // Its ask for a frame's charge, when it waits; and what was granted it
    // meanwhile, for the frame it asks about again.
    Ledger::Waiter waiter;
    std::optional<Ledger::Charge> granted;
    // Whether its frame waits for a charge: what is granted after the
    // frame was taken or passed over goes back at once.
    bool asking = false;
    std::optional<std::string> linkID;
    // The audit session of its registered agent: "<uid>-<logind session>".
    std::optional<std::string> auditSession;
    bool acknowledged = false;
    bool agent = false;
    bool ended = false;

    Engine& engine() const { return *service->engine_; }
    Ledger& ledger() const { return *service->ledger_; }
    const PeerLimits& limits() const { return service->ledger_->limits(); }
    bool privileged() const { return !place; }
    double now() const { return engine().clock().now().secondsSinceReference; }

    // Writes a line about this peer's user when the ledger permits it (root
    // is never held back), saying how many were left out before it.
    void logBounded(Ledger::Topic topic, LogLevel level, const std::string& line) const
    {
        if (place)
            service->logAtRate(place->account(), topic, level, line);
        else
            engine().log().log(level, LogCategory::xpc, line);
    }

    std::string uidText() const { return "uid " + std::to_string(caller.uid); }

    // Writes a line an agent relays, when its user's lines are within
    // their rate: dated by the daemon, named after the agent's process,
    // its texts cut to a bounded length.
    void relay(LogEvent event) const
    {
        // A line the log's level drops costs the user none of its lines.
        if (event.level < engine().log().minimumLevel())
            return;
        const LogPermit permit = place ? ledger().mayLogLine(place->account(), now()) : LogPermit{true, 0};
        if (!permit.write)
            return;
        event.message = cutPeerText(std::move(event.message));
        for (std::optional<std::string>* identifier : {&event.workflowID, &event.runID})
            if (*identifier)
                **identifier = cutPeerText(std::move(**identifier), longestPeerName);
        event.message += permit.note();
        event.date = engine().clock().now();
        event.process = "agent[" + std::to_string(caller.pid) + "]";
        engine().log().record(event, false);
    }

    void waitingForMemory() const
    {
        logBounded(Ledger::Topic::waiting, LogLevel::notice,
                   "Connections of " + uidText() +
                       " wait: what it, or all users like it, may hold of the daemon's memory is in use "
                       "(logged once while the user stays connected)");
    }

    void count(bool dispatched) const { service->counted(dispatched); }

    // Counts a user's request from when it is taken until its work is done
    // or dropped. It keeps the service it counts in: a coroutine's frame may
    // give its other arguments up first.
    std::shared_ptr<const void> working() const
    {
        ++service->working_;
        return std::shared_ptr<const void>(nullptr, [counted = service](const void*) { --counted->working_; });
    }
    // What one user of this peer's pool may hold.
    std::size_t share() const { return ledger().share(agent ? Ledger::Pool::agents : place->pool()); }
    // An ask belongs to its frame: any verdict but "wait" withdraws it and
    // gives back what was granted it.
    FrameVerdict admit(const IncomingFrame& frame);
    FrameVerdict judge(const IncomingFrame& frame);
    // A charge of `bytes` for the frame asked about: the one granted it
    // while it waited, or one had now; none (waiting, when `mayWait`).
    std::optional<Ledger::Charge> chargeFor(std::size_t bytes, bool mayWait);
    void take(std::string payload, Reply reply);
    void end();
};

namespace {

// What a reply of every workflow's status may take: about a kibibyte of
// rows for each configured workflow, never more than a frame carries.
std::size_t statusListAllowance(const Engine& engine)
{
    constexpr std::size_t perWorkflow = 1024;
    constexpr std::size_t envelope = 4096;
    return std::min(maxFramePayload, engine.config()->workflows.size() * perWorkflow + envelope);
}

bool isStatusList(const DaemonRequest& request)
{
    const auto* status = request.as<DaemonRequest::Status>();
    return status && !status->workflowID;
}

} // namespace

std::optional<Ledger::Charge> PeerService::Peer::chargeFor(std::size_t bytes, bool mayWait)
{
    if (granted)
        if (Ledger::Charge got = *std::exchange(granted, std::nullopt); got.resize(bytes))
            return got;
    return ledger().charge(place->account(), bytes, mayWait ? &waiter : nullptr);
}

FrameVerdict PeerService::Peer::admit(const IncomingFrame& frame)
{
    FrameVerdict verdict = judge(frame);
    asking = verdict.kind == FrameVerdict::Kind::wait;
    if (!asking) {
        waiter.withdraw();
        granted.reset();
    }
    return verdict;
}

FrameVerdict PeerService::Peer::judge(const IncomingFrame& frame)
{
    // A connection chosen to make room is closing.
    if (!place->account())
        return FrameVerdict::wait();
    const PeerLimits& bounds = limits();
    if (frame.kind == FrameKind::reply) {
        const std::size_t bytes = frameLengthBytes + frameHeaderBytes + frame.payloadBytes;
        // A person's answer is read whatever its user holds: at most one
        // is awaited for each lane, whoever's agent shows it.
        if (frame.answer) {
            std::optional<Ledger::Charge> answer = ledger().charge(place->account(), 0);
            answer->force(bytes);
            return FrameVerdict::take(std::make_shared<Ledger::Charge>(std::move(*answer)));
        }
        if (std::optional<Ledger::Charge> charge = chargeFor(bytes, true))
            return FrameVerdict::take(std::make_shared<Ledger::Charge>(std::move(*charge)));
        waitingForMemory();
        return FrameVerdict::wait();
    }
    // A request is charged whole before any of it is read: itself, its
    // payload, its reply as its kind may need (a short one that may ask
    // for the status list, that list's rows), and reading a short one.
    // Reading a large one is charged as it is read, measured, with what
    // its user has free then.
    const bool small = frame.payloadBytes <= bounds.inlineDecodeBytes;
    const bool mayListStatus = frame.payload && frame.payload->find(R"("status")") != std::string_view::npos;
    auto ticket = std::make_shared<Ticket>();
    ticket->listRoom = mayListStatus ? std::max(statusListAllowance(engine()), bounds.replyAllowance) -
                                           bounds.replyAllowance
                                     : 0;
    ticket->readingRoom = small ? bounds.readingBytes(frame.payloadBytes) : 0;
    const std::size_t bytes = bounds.bytesPerRequest + frame.payloadBytes + bounds.replyAllowance + ticket->listRoom +
                              ticket->readingRoom;
    if (bytes > share())
        return FrameVerdict::skip(replyPayload(
            error(30, "Request too large: it needs " + sizeText(bytes) + " of the daemon's memory, more than " +
                          uidText() + " may hold (" + sizeText(share()) + ")" +
                          (mayListStatus ? "; ask for one workflow by its ID" : ""))));
    // Before an answer the daemon awaits, a request that cannot be had now
    // is answered busy and passed over, never held: the answer is read.
    if (std::optional<Ledger::Charge> charge = chargeFor(bytes, !frame.answer)) {
        ticket->charge = std::make_shared<Ledger::Charge>(std::move(*charge));
        return FrameVerdict::take(std::move(ticket));
    }
    if (frame.answer)
        return FrameVerdict::skip(replyPayload(
            error(1, "Busy: a request of " + sizeText(frame.payloadBytes) +
                         " was not taken while the daemon awaits this agent's answer: what " + uidText() +
                         "'s agents may hold of the daemon's memory is in use; send it again later")));
    waitingForMemory();
    return FrameVerdict::wait();
}

namespace {

asio::awaitable<void> handle(std::shared_ptr<PeerService::Peer> peer, std::shared_ptr<Ticket> ticket,
                             std::optional<DaemonRequest> request, std::string payload, Reply reply,
                             std::shared_ptr<RequestScheduler::Slot> slot,
                             std::shared_ptr<const void> working = nullptr);

} // namespace

void PeerService::Peer::take(std::string payload, Reply reply)
{
    auto ticket = std::static_pointer_cast<Ticket>(reply.keepsake());
    std::optional<DaemonRequest> request;
    // A short request of a user is read as it is taken, in the room
    // charged for it (or with all its user has free), and its text goes.
    if (ticket) {
        const PeerLimits& bounds = limits();
        Ledger::Charge& charge = *ticket->charge;
        if (payload.size() <= bounds.inlineDecodeBytes) {
            Reading read = readCharged(std::string(), payload, &charge,
                                       charge.bytes() - std::min(charge.bytes(), ticket->readingRoom), share(),
                                       false, uidText());
            if (!read.request) {
                reply.send(replyPayload(error(30, read.failure)));
                return;
            }
            charge.resize(charge.bytes() - std::min(charge.bytes(), payload.size()));
            std::string().swap(payload);
            request = std::move(read.request);
            // Anything but the list gives back the room of its rows.
            if (!isStatusList(*request))
                charge.resize(charge.bytes() - std::min(charge.bytes(), ticket->listRoom));
        }
    }
    auto self = shared_from_this();
    if (privileged()) {
        engine().spawn("Request", handle(self, ticket, std::move(request), std::move(payload), std::move(reply), nullptr));
        return;
    }
    RequestScheduler& lane = agent ? *service->agents_ : *service->clients_;
    lane.enqueue(caller.uid, serial,
                 [self, ticket, request = std::make_shared<std::optional<DaemonRequest>>(std::move(request)),
                  payload = std::make_shared<std::string>(std::move(payload)),
                  reply = std::make_shared<Reply>(std::move(reply)),
                  counted = working()](std::shared_ptr<RequestScheduler::Slot> slot) {
                     self->engine().spawn("Request", handle(self, ticket, std::move(*request), std::move(*payload),
                                                            std::move(*reply), std::move(slot), counted));
                 });
}

void PeerService::Peer::end()
{
    ended = true;
    service->clients_->cancel(serial);
    service->agents_->cancel(serial);
    // Its callers waiting for results wait no more; what their dialogs
    // left queued keeps its own charge until shown or withdrawn.
    engine().withdrawWaiters(serial);
    if (linkID) {
        engine().unregister(*linkID);
        linkID.reset();
    }
    waiter = Ledger::Waiter();
    granted.reset();
    place.reset();
    service->connectionEnded();
}

namespace {

// The logind session an agent serves: its process's own when that is the
// caller's (a process of another user, "sudo -u" inside someone's session
// or a pid reused since the connect, is not named by that session), else
// the graphical session of the connection's user (a process in no session,
// started by the user's systemd manager); none when the user has neither.
asio::awaitable<std::optional<SeatSession>> sessionOfAgent(const Engine& engine, Caller caller)
{
    const auto& platform = engine.platform();
    std::optional<SeatSession> session;
    if (auto lookup = platform.sessionOfProcess) {
        auto work = [lookup, pid = caller.pid] { return lookup(pid); };
        session = co_await runBlocking(std::move(work));
    }
    if ((!session || session->uid != caller.uid) && platform.graphicalSessionOfUser) {
        auto work = [lookup = platform.graphicalSessionOfUser, uid = caller.uid] { return lookup(uid); };
        session = co_await runBlocking(std::move(work));
    }
    if (session && session->uid != caller.uid)
        session.reset();
    co_return session;
}

// What a registered agent's link holds in the engine's tables beside the
// link itself: its entries among the agents and in the order they came
// (their identifiers), and the connection's own notes of it; and for each
// run its hello names, that run's entry among those handed back.
constexpr std::size_t registrationBytes = 1024;
constexpr std::size_t presentedRunBytes = 256;

asio::awaitable<Answer> hello(std::shared_ptr<PeerService::Peer> peer, AgentHello hello,
                              std::shared_ptr<RequestScheduler::Slot> slot)
{
    Engine& engine = peer->engine();
    const Caller caller = peer->caller;
    hello.uid = caller.uid;
    hello.pid = caller.pid;
    const std::optional<SeatSession> session = co_await sessionOfAgent(engine, caller);
    if (hello.session == SessionKind::loginwindow && !PeerService::mayServeLoginWindow(caller, session)) {
        peer->logBounded(Ledger::Topic::helloRefused, LogLevel::error,
                         "Refusing a login-window agent outside the login window: uid=" +
                             std::to_string(caller.uid) + " pid=" + std::to_string(caller.pid));
        co_return error(20, "Login-window agents must run in the login window's session");
    }
    if (hello.session == SessionKind::aqua && !session && !peer->privileged()) {
        peer->logBounded(Ledger::Topic::helloRefused, LogLevel::error,
                         "Refusing an agent of uid " + std::to_string(caller.uid) + " (pid " +
                             std::to_string(caller.pid) + "): the user has no login session");
        co_return error(20, "Agents must run in a login session of their user");
    }
    // The agent's place is among the agents' from now on, and what its
    // frames are charged from then on too: a frame that waits asks again.
    if (peer->place && !peer->agent) {
        if (!peer->place->becomeAgent())
            co_return error(20, "Too many agents: uid " + std::to_string(caller.uid) + " may run " +
                                    std::to_string(peer->limits().agentsPerUser) + " at a time, and all users " +
                                    std::to_string(peer->limits().agentPlaces));
        peer->agent = true;
        peer->waiter.withdraw();
        peer->granted.reset();
        if (const std::shared_ptr<Connection> connection = peer->connection.lock())
            connection->resume();
    }
    // The name comes from the user database, not from the agent; at the
    // login window there is none. Its audit session is the daemon's own
    // finding (below), never the agent's claim.
    std::optional<std::string> name;
    if (auto lookup = engine.platform().userName; lookup && hello.session == SessionKind::aqua) {
        auto work = [lookup, uid = caller.uid] { return lookup(uid); };
        name = co_await runBlocking(std::move(work));
    }
    hello.user = std::move(name);
    hello.auditSession.reset();
    const std::shared_ptr<Connection> connection = peer->connection.lock();
    if (!connection || peer->ended)
        co_return std::monostate{};
    // A second hello on one connection replaces the first registration.
    if (peer->linkID) {
        engine.unregister(*peer->linkID, false);
        peer->linkID.reset();
    }
    std::optional<std::string> auditSession;
    if (session)
        auditSession = std::to_string(caller.uid) + "-" + session->id;
    peer->auditSession = auditSession;
    // What the link keeps for as long as the agent stays is charged to its
    // user among the agents: the link as it is made (a copy of the hello,
    // measured), and its entries in the engine's tables (its registration,
    // a run it still shows handed back to it).
    const std::int64_t before = HeapMeter::threadBytes();
    auto link = std::make_shared<AgentLink>(randomUUID(), connection, hello, engine.clock().now());
    const std::size_t kept = static_cast<std::size_t>(std::max<std::int64_t>(0, HeapMeter::threadBytes() - before)) +
                             registrationBytes + hello.presentedRuns.size() * presentedRunBytes;
    { const AgentHello read = std::move(hello); }
    if (peer->place) {
        std::optional<Ledger::Charge> held = peer->ledger().charge(peer->place->account(), kept);
        if (!held)
            co_return error(1, "Busy: what uid " + std::to_string(caller.uid) +
                                   "'s agents may hold of the daemon's memory is in use; say hello again later");
        link->chargeTo(std::move(*held));
    }
    peer->linkID = link->id();
    // What registering starts (the login trigger, a presentation pass that
    // may ask this very agent whether now is a good moment) is the engine's
    // work, not this user's: the user's next request need not wait for it.
    if (slot)
        slot->park();
    co_await engine.registerAgent(link, auditSession);
    const HelloAck ack = engine.helloAck();
    peer->acknowledged = true;
    co_return DaemonResponse(DaemonResponse::HelloAcknowledged{ack});
}

// How a request that may wait for a person's answer (a show, a wait for a
// run's result) is served meanwhile.
ShowContext waitingContext(const std::shared_ptr<PeerService::Peer>& peer,
                           const std::shared_ptr<RequestScheduler::Slot>& slot, const std::shared_ptr<Ticket>& ticket)
{
    ShowContext context;
    context.waiterKey = peer->serial;
    // While the caller waits for a person's answer it costs little: its
    // slot goes to the next request, and its charge keeps only room for
    // the result.
    context.whileWaiting = [slot] {
        if (slot)
            slot->park();
    };
    if (!peer->privileged()) {
        context.charge = ticket ? ticket->charge : nullptr;
        context.mayLog = [weak = std::weak_ptr<PeerService::Peer>(peer)] {
            const auto held = weak.lock();
            return held && held->place && held->ledger().mayLogLine(held->place->account(), held->now()).write;
        };
    }
    return context;
}

asio::awaitable<Answer> dispatch(std::shared_ptr<PeerService::Peer> peer, DaemonRequest request,
                                 std::shared_ptr<RequestScheduler::Slot> slot, std::shared_ptr<Ticket> ticket)
{
    Engine& daemon = peer->engine();
    const Caller caller = peer->caller;
    if (auto* h = request.as<DaemonRequest::Hello>())
        co_return co_await hello(peer, std::move(h->hello), slot);
    if (auto* report = request.as<DaemonRequest::SessionEventReport>()) {
        if (!peer->acknowledged)
            co_return error(20, "Hello required");
        co_await daemon.sessionEvent(std::move(report->event), caller, peer->auditSession);
        co_return DaemonResponse(DaemonResponse::Ok{});
    }
    if (auto* relayed = request.as<DaemonRequest::Log>()) {
        if (!peer->acknowledged)
            co_return error(20, "Hello required");
        peer->relay(std::move(relayed->event));
        co_return DaemonResponse(DaemonResponse::Ok{});
    }
    if (auto* show = request.as<DaemonRequest::Show>())
        co_return co_await daemon.show(std::move(show->request), caller, waitingContext(peer, slot, ticket));
    if (auto* result = request.as<DaemonRequest::Result>()) {
        if (!result->wait)
            co_return co_await daemon.result(std::move(result->runID), caller);
        co_return co_await daemon.result(std::move(result->runID), caller, true, waitingContext(peer, slot, ticket));
    }
    if (auto* trigger = request.as<DaemonRequest::Trigger>())
        co_return co_await daemon.manualTrigger(std::move(trigger->workflowID), caller,
                                                std::move(trigger->requestID));
    if (auto* status = request.as<DaemonRequest::Status>()) {
        if (status->workflowID)
            co_return co_await daemon.statusReply(std::move(status->workflowID));
        // The build is shared with whoever else asks meanwhile; waiting for
        // it takes no slot.
        if (slot)
            slot->park();
        co_return co_await daemon.statusListReply();
    }
    if (auto* reset = request.as<DaemonRequest::Reset>())
        co_return co_await daemon.reset(std::move(reset->workflowID), caller);
    if (auto* complete = request.as<DaemonRequest::Complete>())
        co_return co_await daemon.complete(std::move(complete->workflowID), caller,
                                           std::move(complete->requestID));
    if (request.as<DaemonRequest::Reload>()) {
        if (!caller.isPrivileged())
            co_return error(20, "Root required");
        co_await daemon.reloadConfig("requested");
        co_return DaemonResponse(DaemonResponse::Ok{});
    }
    if (request.as<DaemonRequest::Doctor>()) {
        std::vector<DoctorCheck> checks = co_await daemon.doctor();
        co_return DaemonResponse(DaemonResponse::Doctor{std::move(checks)});
    }
    co_return DaemonResponse(DaemonResponse::Pong{tallowickXPCVersion, std::string(Identity::version)});
}

// Replies whose size follows what users or the configuration put in them
// are written on the pool; the others are a few dozen bytes.
bool encodesOffTheLoop(const DaemonResponse& response)
{
    return response.as<DaemonResponse::Status>() || response.as<DaemonResponse::Doctor>() ||
           response.as<DaemonResponse::Result>();
}

// The reply to send once the charge for `bytes` of it could not be had;
// for the result of a run, where it is kept.
std::string doesNotFit(const PeerService::Peer& peer, std::size_t bytes, const std::optional<std::string>& runID = {})
{
    if (runID)
        return replyPayload(error(1, "The result of run " + *runID + " (" + sizeText(bytes) +
                                         ") does not fit what " + peer.uidText() +
                                         " may hold of the daemon's memory now; it is kept: read it with "
                                         "'tallowick result " + *runID + "'"));
    return replyPayload(error(1, "The reply (" + sizeText(bytes) + ") does not fit what " + peer.uidText() +
                                     " may hold of the daemon's memory now; try again once earlier replies are read"));
}

asio::awaitable<void> handle(std::shared_ptr<PeerService::Peer> peer, std::shared_ptr<Ticket> ticket,
                             std::optional<DaemonRequest> request, std::string payload, Reply reply,
                             std::shared_ptr<RequestScheduler::Slot> slot,
                             std::shared_ptr<const void> /* held until done */)
{
    const PeerLimits& limits = peer->limits();
    // A peer that has gone gets nothing more.
    auto gone = [&] {
        if (peer->ended && slot)
            peer->count(false);
        return peer->ended;
    };
    if (gone())
        co_return;
    // 1. The request, read now unless it was read as it was taken: on the
    // pool; one larger than a few dozen reads gives its text up once its
    // values are read.
    if (!request) {
        Ledger::Charge* charge = ticket ? ticket->charge.get() : nullptr;
        const std::size_t fixed = charge ? charge->bytes() : 0;
        const std::size_t share = peer->privileged() ? 0 : peer->share();
        const bool consume = payload.size() > 16 * limits.inlineDecodeBytes;
        auto read = [payload = std::move(payload), charge, fixed, share, consume, who = peer->uidText()]() mutable {
            const std::string_view view = consume ? std::string_view() : std::string_view(payload);
            return readCharged(consume ? std::move(payload) : std::string(), view, charge, fixed, share, consume,
                               who);
        };
        // Named: GCC 12 mishandles a temporary that spans a co_await inside
        // an expression.
        Reading outcome = co_await runBlocking(std::move(read));
        if (!outcome.request) {
            reply.send(replyPayload(error(30, outcome.failure)));
            co_return;
        }
        request = std::move(outcome.request);
    }
    // 2. Its work.
    if (gone())
        co_return;
    if (slot)
        peer->count(true);
    Answer answer = co_await dispatch(peer, std::move(*request), slot, ticket);
    request.reset();
    if (std::holds_alternative<std::monostate>(answer) || peer->ended)
        co_return;
    // 3. Its reply, charged before it is made (where its size can be known
    // before) or before it is sent.
    Ledger::Charge* charge = ticket && ticket->charge ? ticket->charge.get() : nullptr;
    auto fits = [&](std::size_t bytes) { return !charge || charge->resize(limits.bytesPerRequest + bytes); };
    if (auto* shared = std::get_if<SharedPayload>(&answer)) {
        if (fits((*shared)->size()))
            reply.send(std::move(*shared));
        else
            reply.send(doesNotFit(*peer, (*shared)->size()));
        co_return;
    }
    DaemonResponse& response = std::get<DaemonResponse>(answer);
    // A person's answer that does not fit now is not lost: it is kept, and
    // the reply says where to read it.
    std::optional<std::string> runID, resultID;
    const bool isResult = response.as<DaemonResponse::Result>() != nullptr;
    if (isResult)
        resultID = response.as<DaemonResponse::Result>()->result.runID;
    if (const auto* result = response.as<DaemonResponse::Result>(); result && charge) {
        runID = result->result.runID;
        const std::size_t bound = resultReplyBound(result->result);
        // A person's answer reaches its caller: when its user has no room
        // for it now, it is charged whatever the user holds, one such reply
        // of a user at a time (each at most what the end that connected
        // reads).
        if (!fits(bound)) {
            if (!(ticket->answerInFlight = peer->service->answerInFlight(peer->caller.uid))) {
                reply.send(doesNotFit(*peer, bound, runID));
                co_return;
            }
            charge->force(limits.bytesPerRequest + bound);
        }
    }
    std::string encoded;
    if (encodesOffTheLoop(response)) {
        auto write = [response = std::move(response), isResult] {
            return replyPayload(response, isResult ? maxReplyFramePayload : maxFramePayload);
        };
        encoded = co_await runBlocking(std::move(write));
    } else {
        encoded = replyPayload(response);
    }
    if (!fits(encoded.size()) && !(ticket && ticket->answerInFlight)) {
        reply.send(doesNotFit(*peer, encoded.size(), runID));
        co_return;
    }
    // A result the engine keeps for its caller until read is read once its
    // reply is written.
    reply.send(std::move(encoded), resultID ? peer->engine().resultReceipt(*resultID) : nullptr);
}

// Ends a connection chosen to make room for another user's, telling its
// peer why.
Ledger::Evict evictor(std::weak_ptr<PeerService> service, std::weak_ptr<Connection> connection)
{
    return [service, connection](const Ledger::Eviction& eviction) {
        const std::string victim = "uid " + std::to_string(eviction.uid);
        // The line is about the user that gave the place up.
        if (const auto held = service.lock())
            held->logAtRate(nullptr, Ledger::Topic::eviction, LogLevel::error,
                            "Closing a connection of " + victim + ", which holds the most connections (" +
                                std::to_string(eviction.held) + "), to make room for uid " +
                                std::to_string(eviction.forUID));
        if (const auto closing = connection.lock())
            closing->refuse(XPCCodec::encode(
                error(20, "Too many connections from users without a login session: this one of " + victim +
                              " was closed to make room for another user's")));
    };
}

std::string refusalMessage(const PeerLimits& limits, Ledger::Refusal refusal, Ledger::Pool pool, Caller caller)
{
    const std::string uid = "uid " + std::to_string(caller.uid);
    if (refusal == Ledger::Refusal::userLimit)
        return "Too many connections from " + uid + ": at most " + std::to_string(limits.connectionsPerUser) +
               " at a time";
    if (pool == Ledger::Pool::sessionUsers)
        return "Too many connections from users in a login session (" + uid +
               " has used its own places): try again later";
    return "Too many connections from users without a login session, and " + uid +
           " holds as many as any: try again later";
}

} // namespace

// MARK: - The service

PeerService::PeerService(std::shared_ptr<Engine> engine, PeerLimits limits)
    : engine_(std::move(engine)),
      ledger_(Ledger::create(limits)),
      clients_(RequestScheduler::create(engine_->executor(), engine_->clock(),
                                        {limits.workSlots, limits.workSlotSeconds, limits.backgroundPerUser})),
      agents_(RequestScheduler::create(engine_->executor(), engine_->clock(),
                                       {limits.workSlots, limits.workSlotSeconds, limits.backgroundPerUser}))
{
}

std::shared_ptr<PeerService> PeerService::create(std::shared_ptr<Engine> engine, PeerLimits limits)
{
    return std::shared_ptr<PeerService>(new PeerService(std::move(engine), limits));
}

bool PeerService::mayServeLoginWindow(Caller caller, const std::optional<SeatSession>& session)
{
    return caller.uid == 0 || (session && session->uid == caller.uid && session->sessionClass == "greeter");
}

void PeerService::refused(const std::string& reason)
{
    logAtRate(nullptr, Ledger::Topic::refusal, LogLevel::error, "Refused a connection: " + reason);
}

void PeerService::logAtRate(const Ledger::AccountRef& account, Ledger::Topic topic, LogLevel level,
                            const std::string& line)
{
    const LogPermit permit = ledger_->mayLog(account, topic, engine_->clock().now().secondsSinceReference);
    if (permit.write)
        engine_->log().log(level, LogCategory::xpc, line + permit.note());
}

void PeerService::connectionEnded()
{
    // Each connection's buffers come from the heap; after a crowd has gone
    // the allocator keeps those pages unless asked to give them back.
    constexpr double settleSeconds = 2;
    trim_ = engine_->clock().startTimer(engine_->executor(), settleSeconds, [weak = weak_from_this()] {
        ::malloc_trim(0);
        if (const auto self = weak.lock(); self && self->settlePending_)
            self->settleHeap();
    });
}

Ledger::Pool PeerService::poolOf(std::uint32_t uid) const
{
    const auto& hasSession = engine_->platform().userHasSession;
    return hasSession && hasSession(uid) ? Ledger::Pool::sessionUsers : Ledger::Pool::sessionless;
}

Ledger::Charge PeerService::restoredCharge(std::uint32_t uid, std::size_t bytes)
{
    return ledger_->restore(uid, poolOf(uid), bytes);
}

void PeerService::serve(std::shared_ptr<Connection> connection)
{
    const PeerLimits& limits = ledger_->limits();
    auto peer = std::make_shared<Peer>();
    peer->service = shared_from_this();
    peer->connection = connection;
    // Without the kernel's record the caller is nobody in particular, never root.
    peer->caller = connection->peer() ? Caller::from(*connection->peer()) : Caller{65534, -1};
    peer->serial = nextSerial_++;
    const double now = engine_->clock().now().secondsSinceReference;
    if (!peer->caller.isPrivileged()) {
        const Ledger::Pool pool = poolOf(peer->caller.uid);
        Ledger::Admission admission = ledger_->admit(peer->caller.uid, pool, now,
                                                     evictor(weak_from_this(), connection));
        if (!admission.place) {
            const std::string message = refusalMessage(limits, admission.refusal, pool, peer->caller);
            if (admission.log.write)
                engine_->log().log(LogLevel::error, LogCategory::xpc,
                                   "Refusing connections: " + message +
                                       " (logged once while the user stays connected)" + admission.log.note());
            connection->refuse(XPCCodec::encode(error(20, message)));
            return;
        }
        peer->place = std::move(admission.place);
        // Granted on the thread that gave back; kept for the frame asked
        // about again once the connection reads on.
        peer->waiter = ledger_->waiter([weak = std::weak_ptr<Peer>(peer),
                                        executor = connection->executor()](Ledger::Charge granted) {
            asio::post(executor, [weak, granted = std::move(granted)]() mutable {
                const auto held = weak.lock();
                if (!held || held->ended || !held->asking)
                    return;
                held->granted = std::move(granted);
                if (const auto waiting = held->connection.lock())
                    waiting->resume();
            });
        });
    }
    const std::weak_ptr<Peer> weakPeer = peer;
    connection->setFrameDeadline(engine_->clock(), limits.frameDeadlineSeconds, [weakPeer, seconds = limits.frameDeadlineSeconds] {
        if (const auto held = weakPeer.lock())
            held->logBounded(Ledger::Topic::overdueFrame, LogLevel::error,
                             "Closing a connection of " + held->uidText() + ": a frame was not complete " +
                                 std::to_string(static_cast<int>(seconds)) +
                                 " s after it began (logged once while the user stays connected)");
    });
    // Root too: what a connection holds for a peer that does not read is
    // bounded for everybody; only the charges spare privileged callers.
    connection->limitRequests({limits.requestsPerConnection, limits.unsentBytesBeforeWaiting});
    connection->setSendDeadline(engine_->clock(), limits.unreadRepliesDeadlineSeconds,
                                [weakPeer, seconds = limits.unreadRepliesDeadlineSeconds] {
                                    if (const auto held = weakPeer.lock())
                                        held->logBounded(Ledger::Topic::unreadReplies, LogLevel::error,
                                                         "Closing a connection of " + held->uidText() +
                                                             ": it read none of its replies for " +
                                                             std::to_string(static_cast<int>(seconds)) +
                                                             " s (logged once while the user stays connected)");
                                });
    ConnectionHandlers handlers;
    if (!peer->privileged()) {
        handlers.admitFrame = [peer](const IncomingFrame& frame) { return peer->admit(frame); };
        connection->setAdmissionDeadline(engine_->clock(), limits.admissionDeadlineSeconds, [weakPeer] {
            const auto held = weakPeer.lock();
            const std::string who = held ? held->uidText() : "this user";
            return XPCCodec::encode(error(1, "Busy: what " + who +
                                                 " may hold of the daemon's memory stayed in use while a request "
                                                 "waited; try again later"));
        });
    }
    handlers.onRequest = [peer](std::string payload, Reply reply) { peer->take(std::move(payload), std::move(reply)); };
    handlers.onClose = [peer](const std::string&) { peer->end(); };
    connection->start(std::move(handlers));
}

PeerService::Counters PeerService::counters() const
{
    return Counters{dispatched_, dropped_ + clients_->cancelled() + agents_->cancelled(), working_};
}

std::string PeerService::accountingLine()
{
    // How far past its bound a forced charge took a pool, said only when
    // one did.
    auto forcedBeyond = [](std::size_t bytes) {
        return bytes == 0 ? std::string() : ", forced past the bound by at most " + std::to_string(bytes);
    };
    std::string line = "Accounting of local clients:";
    for (const Ledger::Pool pool : {Ledger::Pool::sessionless, Ledger::Pool::sessionUsers, Ledger::Pool::agents}) {
        const Ledger::PoolFigures figures = ledger_->figures(pool);
        line += std::string(" ") + Ledger::poolName(pool) + ": " + std::to_string(figures.places) + " places, " +
                std::to_string(figures.bytes) + " bytes charged, at most " + std::to_string(figures.peakBytes) +
                " of " + std::to_string(figures.limitBytes) + ", " + std::to_string(figures.waiting) + " waiting" +
                forcedBeyond(figures.forcedBeyondBytes) + ";";
    }
    const Counters counted = counters();
    const std::size_t charged = ledger_->chargedBytes();
    line += " all: " + std::to_string(charged) + " bytes charged, at most " +
            std::to_string(ledger_->peakChargedBytes()) + " of " + std::to_string(limits().mostChargedBytes()) +
            forcedBeyond(ledger_->forcedBeyondChargedBytes()) + "; requests of users: " + std::to_string(counted.dispatched) + " dispatched, " +
            std::to_string(counted.dropped) + " dropped as their peer had gone; status lists built: " +
            std::to_string(engine_->statusListBuilds());
    const HeapWatch::Reading heap = heap_.read(charged);
    line += "; heap: " + std::to_string(heap.inUse) + " bytes in use, " + std::to_string(heap.rest) + " at rest, " +
            std::to_string(heap.uncovered) + " above rest not charged, at most " + std::to_string(heap.mostUncovered);
    return line;
}

void PeerService::settleHeap()
{
    // The daemon at rest is the heap with nothing of any user's in it:
    // taken now when no user holds anything, else once none does.
    if (ledger_->chargedBytes() > 0) {
        settlePending_ = true;
        return;
    }
    settlePending_ = false;
    heap_.settle(0);
}

std::shared_ptr<void> PeerService::answerInFlight(std::uint32_t uid)
{
    if (!answersInFlight_.insert(uid).second)
        return nullptr;
    return std::shared_ptr<void>(nullptr, [weak = weak_from_this(), uid](void*) {
        if (const auto self = weak.lock())
            self->answersInFlight_.erase(uid);
    });
}

} // namespace tallowick
