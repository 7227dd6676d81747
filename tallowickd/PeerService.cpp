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
// to show) to a holding of its own. A request whose payload was read as it
// was taken carries what it was read into, or why it was refused.
struct Ticket {
    std::shared_ptr<Ledger::Charge> charge;
    std::optional<DaemonRequest> request;
    std::optional<std::string> unreadable;
    // The code of the reply that says why it is not served.
    std::int32_t refusalCode = 30;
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
// given up once its values are read. `gauge`: where what it allocates is
// counted as it goes (Ledger::Charge::roomGauge).
Reading readWithin(std::string payload, std::string_view view, std::size_t room, bool consume,
                   std::atomic<std::int64_t>* gauge)
{
    Reading reading;
    std::exception_ptr failure;
    {
        // Only the reading runs under the bound: what is said of a failure
        // is made once it has been lifted. What it allocates fills the room
        // set apart for it as it goes.
        HeapMeter::Limit limit(room, gauge);
        try {
            reading.request = consume ? XPCCodec::decodeConsuming<DaemonRequest>(std::move(payload))
                                      : XPCCodec::decode<DaemonRequest>(view);
            reading.heldBytes = limit.held();
        } catch (...) {
            failure = std::current_exception();
            reading.tooLarge = limit.reached();
        }
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            reading.failure = "Bad request: " + std::string(error.what());
        } catch (...) {
            reading.failure = "Bad request";
        }
    }
    return reading;
}

// The answer a dispatched request makes: a reply to encode, one encoded
// already (shared with others), or none (nobody is left to answer).
using Answer = std::variant<std::monostate, DaemonResponse, SharedPayload>;

// Reads a payload within what its request is charged (none: a privileged
// caller's, read without a bound): first with what most payloads take (what
// the charge holds beyond `fixed`, or that much now); a text that is given
// up is read once, with all the user has free. Then, for one that takes
// more, with all the user has free now. Where the user's share allows, the
// first reading leaves room for its next frame, which is then read as it
// comes rather than kept waiting on this one's room. The charge ends as
// what the request then holds: itself, its payload unless given up, its
// values, its reply. `who`: "uid N", for the refusal. Any thread.
Reading readCharged(std::string payload, std::string_view view, Ledger::Charge* charge, std::size_t fixed,
                    std::size_t most, std::size_t firstRoom, bool consume, const std::string& who)
{
    const std::size_t size = consume ? payload.size() : view.size();
    if (!charge)
        return readWithin(std::move(payload), view, std::numeric_limits<std::size_t>::max() / 4, consume, nullptr);
    const PeerLimits* limits = charge->limits();
    // The room is set apart with nothing behind it until the values are
    // read into it.
    const std::size_t backed = charge->backedBytes();
    const std::size_t leave = limits ? limits->roomForNextFrame() : 0;
    // Up to `wanted` more, leaving room for the next frame where that still
    // gives what most payloads take; else all the user has free.
    auto grow = [&](std::size_t wanted) {
        const std::size_t added = charge->growBy(wanted, leave);
        return added >= std::min(wanted, firstRoom) ? added : added + charge->growBy(wanted - added);
    };
    std::size_t room = charge->bytes() > fixed ? charge->bytes() - fixed : 0;
    if (consume)
        room += grow(most);
    else if (room == 0)
        room = grow(firstRoom);
    Reading reading = readWithin(std::move(payload), view, room, consume, charge->roomGauge());
    if (!consume && reading.tooLarge) {
        if (const std::size_t more = charge->growBy(most); more > 0) {
            room += more;
            reading = readWithin(std::string(), view, room, false, charge->roomGauge());
        }
    }
    if (reading.tooLarge) {
        // Whether the user held little else: then it could never be read.
        const bool everything = fixed + room + leave >= most;
        reading.failure = "Request too large: reading it takes more than " + sizeText(room) +
                          " of the daemon's memory, " +
                          (everything ? "and " + who + " may hold " + sizeText(most) + " in all"
                                      : "all that " + who + " has free now (it may hold " + sizeText(most) +
                                            "; its requests under way and dialogs waiting to be shown hold the rest)");
    }
    // A text given up came off the measure with its bytes.
    const std::int64_t floor = -static_cast<std::int64_t>(consume ? size : 0);
    const std::int64_t held = std::max(reading.heldBytes, floor);
    charge->resize(static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(fixed) + held)));
    // What the values hold has memory behind it; the rest of the room went.
    charge->setBacked(static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(backed) + held)));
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
    std::shared_ptr<Ledger::Waiter> waiter;
    // What the connection's read buffer holds.
    std::optional<Ledger::Charge> readBuffer;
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
    void logBounded(Ledger::Topic topic, LogLevel level, std::string line) const
    {
        const Ledger::LogPermit permit =
            place ? ledger().mayLog(place->account(), topic, now()) : Ledger::LogPermit{true, 0};
        if (!permit.write)
            return;
        if (permit.leftOut > 0)
            line += " (" + std::to_string(permit.leftOut) + " such lines left out before this one)";
        engine().log().log(level, LogCategory::xpc, line);
    }

    std::string uidText() const { return "uid " + std::to_string(caller.uid); }

    // The read buffer asks for `change` more (or fewer) bytes.
    bool holdReadBuffer(std::ptrdiff_t change)
    {
        if (privileged())
            return true;
        if (!readBuffer) {
            const Ledger::AccountRef account = place->account();
            if (!account)
                return change <= 0;
            readBuffer = ledger().charge(account, 0);
            // A frame is charged whole once its length is in; the buffer
            // grows only as its bytes come (heldByReadBuffer).
            readBuffer->setBacked(0);
        }
        const std::size_t held = readBuffer->bytes();
        if (change <= 0) {
            readBuffer->resize(held - std::min(held, static_cast<std::size_t>(-change)));
            return true;
        }
        // Under the backstop a frame of what one read brings (a hello, a
        // ping, a short request) is still read, charged as ever, and then
        // answered; a connection that needs more is told the daemon is busy
        // rather than left waiting. An agent's frames are read whatever.
        if (!agent && held + static_cast<std::size_t>(change) > FrameReader::maximumRead &&
            service->backstopOn()) {
            turnAwayBusy();
            return false;
        }
        if (readBuffer->resize(held + static_cast<std::size_t>(change), waiter, Ledger::Turn::arriving))
            return true;
        // Only a connection whose frame has begun waits: the room asked
        // before a read of a connection with nothing under way comes back
        // with the frames that took it.
        waitingForMemory();
        return false;
    }

    // What the read buffer really holds now, of what it is charged.
    void heldByReadBuffer(std::size_t bytes)
    {
        if (readBuffer)
            readBuffer->setBacked(bytes);
    }

    // The daemon's memory is in use beyond its bound: the peer is answered
    // "busy" at once and the connection closes (posted: the connection is
    // inside a call to its budget).
    void turnAwayBusy() const
    {
        const std::shared_ptr<Connection> held = connection.lock();
        if (!held)
            return;
        asio::post(held->executor(), [held] { held->refuse(XPCCodec::encode(error(1, busyMessage))); });
    }
    static constexpr const char* busyMessage =
        "Busy: the daemon's memory is in use beyond its bound for local clients (not by this user alone); "
        "try again later";

    // Writes a line an agent relays, when its user's lines are within
    // their rate: dated by the daemon, named after the agent's process,
    // its texts cut to a bounded length.
    void relay(LogEvent event) const
    {
        // A line the log's level drops costs the user none of its lines.
        if (event.level < engine().log().minimumLevel())
            return;
        const Ledger::LogPermit permit =
            place ? ledger().mayLogLine(place->account(), now()) : Ledger::LogPermit{true, 0};
        if (!permit.write)
            return;
        constexpr std::size_t longestMessage = longestPeerText;
        constexpr std::size_t longestIdentifier = 256;
        event.message = cutPeerText(std::move(event.message), longestMessage);
        for (std::optional<std::string>* identifier : {&event.workflowID, &event.runID})
            if (*identifier)
                **identifier = cutPeerText(std::move(**identifier), longestIdentifier);
        if (permit.leftOut > 0)
            event.message += " (" + std::to_string(permit.leftOut) + " such lines left out before this one)";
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

    // What a request of root holds on root's side while it is under way,
    // and, for a dialog queued without waiting, until it leaves the queue.
    struct RootSide {
        RootSide(PeerService& service, std::size_t bytes) : service(service), bytes(bytes)
        {
            service.rootUnderWay_ += bytes;
        }
        RootSide(const RootSide&) = delete;
        RootSide& operator=(const RootSide&) = delete;
        ~RootSide() { service.rootUnderWay_ -= std::min(service.rootUnderWay_, bytes); }
        void queued(const std::string& runID) const { service.rootQueued_[runID] = bytes; }
        PeerService& service;
        std::size_t bytes = 0;
    };
    // Counts a user's request from when it is taken until its work is done
    // or dropped.
    struct Working {
        explicit Working(PeerService& service) : service(service) { ++service.working_; }
        Working(const Working&) = delete;
        Working& operator=(const Working&) = delete;
        ~Working() { --service.working_; }
        PeerService& service;
    };
    // What one user of this peer's pool may hold.
    std::size_t share() const { return ledger().share(agent ? Ledger::Pool::agents : place->pool()); }
    Keepsake admit(std::string_view payload, std::size_t heldBytes);
    // A frame of this size could never be taken while what its user holds
    // for long stays: the refusal to send, said with the sizes; none when
    // it may be.
    std::optional<std::string> refusalOfFrame(std::size_t frameBytes) const
    {
        const Ledger::AccountRef account = place ? place->account() : nullptr;
        if (!account)
            return std::nullopt;
        const std::size_t lasting = ledger().lastingBytes(account);
        const std::size_t most = share();
        const std::size_t room = most - std::min(most, lasting + limits().admissionHeadroom());
        if (frameBytes <= room)
            return std::nullopt;
        return XPCCodec::encode(error(
            30, "Request too large: a request of " + sizeText(frameBytes) + " cannot be taken now: " + uidText() +
                    " may hold " + sizeText(most) + " of the daemon's memory" +
                    (lasting > 0 ? ", and its dialogs waiting to be shown and results kept for it hold " +
                                       sizeText(lasting)
                                 : std::string())));
    }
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

Keepsake PeerService::Peer::admit(std::string_view payload, std::size_t heldBytes)
{
    auto ticket = std::make_shared<Ticket>();
    const Ledger::AccountRef account = place->account();
    // A connection chosen to make room is closing.
    if (!account || !readBuffer)
        return ticket;
    const PeerLimits& bounds = limits();
    const bool small = payload.size() <= bounds.inlineDecodeBytes;
    // Under the backstop an agent's requests and hellos are taken, and a
    // user's within what it has reserved; the others are answered busy at
    // once.
    if (!agent && service->backstopOn() && !(small && payload.find(R"("hello")") != std::string_view::npos) &&
        !ledger().withinReserve(account, bounds.bytesPerRequest + payload.size() + bounds.replyAllowance)) {
        ticket->charge = std::make_shared<Ledger::Charge>(readBuffer->split(heldBytes));
        ticket->unreadable = busyMessage;
        ticket->refusalCode = 1;
        return ticket;
    }
    // Charged whole before anything is spent: the request, its payload (the
    // frame's own bytes, charged as they arrived, count toward it) and the
    // reply as its kind may need: a request that may ask for the status
    // list, for the room that list's rows take. Holding part of a charge
    // while waiting for the rest could wait for ever on what it holds.
    // Reading it into values is charged as it is read, measured, with what
    // its user has free then: a small one now, a large one at its turn.
    const bool mayListStatus = small && payload.find(R"("status")") != std::string_view::npos;
    const std::size_t reply =
        mayListStatus ? std::max(bounds.replyAllowance, statusListAllowance(engine())) : bounds.replyAllowance;
    const std::size_t fixed = bounds.bytesPerRequest + payload.size() + reply;
    const std::size_t most = share();
    Ledger::Charge held = readBuffer->split(heldBytes);
    if (fixed > most) {
        ticket->charge = std::make_shared<Ledger::Charge>(std::move(held));
        ticket->unreadable = "Request too large: it needs " + sizeText(fixed) + " of the daemon's memory, more than " +
                             uidText() + " may hold (" + sizeText(most) + ")" +
                             (mayListStatus ? "; ask for one workflow by its ID" : "");
        return ticket;
    }
    // A frame held already is work under way: it asks for the rest only
    // for room, never behind new work that may wait for its bytes.
    const Ledger::Turn turn = heldBytes > 0 && heldBytes >= payload.size() ? Ledger::Turn::finishing
                                                                           : Ledger::Turn::inLine;
    if (!held.resize(std::max(fixed, held.bytes()), waiter, turn)) {
        // The frame's bytes stay the read buffer's until it is taken.
        readBuffer->join(std::move(held));
        waitingForMemory();
        return nullptr;
    }
    // Memory stands behind the request and its payload; its reply is not
    // made yet.
    held.setBacked(fixed - reply);
    ticket->charge = std::make_shared<Ledger::Charge>(std::move(held));
    if (!small)
        return ticket;
    // Small: read now, with what its user has free.
    Reading read = readCharged(std::string(), payload, ticket->charge.get(), fixed, most,
                               bounds.readingBytes(payload.size()), false, uidText());
    if (!read.request) {
        ticket->unreadable = std::move(read.failure);
        return ticket;
    }
    ticket->request = std::move(read.request);
    // Anything but the list gives back the room of its rows.
    if (mayListStatus && !isStatusList(*ticket->request))
        ticket->charge->resize(ticket->charge->bytes() - (reply - bounds.replyAllowance));
    return ticket;
}

namespace {

asio::awaitable<void> handle(std::shared_ptr<PeerService::Peer> peer, std::shared_ptr<Ticket> ticket,
                             std::string payload, Reply reply, std::shared_ptr<RequestScheduler::Slot> slot,
                             std::shared_ptr<const PeerService::Peer::Working> working = nullptr);

} // namespace

void PeerService::Peer::take(std::string payload, Reply reply)
{
    auto ticket = std::static_pointer_cast<Ticket>(reply.keepsake());
    if (ticket && ticket->unreadable) {
        reply.send(replyPayload(error(ticket->refusalCode, *ticket->unreadable)));
        return;
    }
    // What was read as it was taken need not be kept as text.
    if (ticket && ticket->request) {
        if (ticket->charge)
            ticket->charge->shed(payload.size());
        std::string().swap(payload);
    }
    auto self = shared_from_this();
    if (privileged()) {
        engine().spawn("Request", handle(self, ticket, std::move(payload), std::move(reply), nullptr));
        return;
    }
    RequestScheduler& lane = agent ? *service->agents_ : *service->clients_;
    lane.enqueue(caller.uid, serial,
                 [self, ticket, payload = std::make_shared<std::string>(std::move(payload)),
                  reply = std::make_shared<Reply>(std::move(reply)),
                  working = std::make_shared<Working>(*service)](std::shared_ptr<RequestScheduler::Slot> slot) {
                     self->engine().spawn("Request", handle(self, ticket, std::move(*payload), std::move(*reply),
                                                            std::move(slot), working));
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
        const bool announce = !place || ledger().mayLog(place->account(), Ledger::Topic::agentGone, now()).write;
        engine().unregister(*linkID, announce);
        linkID.reset();
    }
    readBuffer.reset();
    place.reset();
    waiter.reset();
    service->connectionEnded();
}

namespace {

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

// The logind session an agent serves: its process's own when that is the
// caller's (a process of another user, "sudo -u" inside someone's session
// or a pid reused since the connect, is not named by that session), else
// its user's graphical session; none when the user has neither.
asio::awaitable<std::optional<SeatSession>> sessionOfAgent(const Engine& engine, Caller caller)
{
    std::optional<SeatSession> own = co_await sessionOfPeerProcess(engine, caller);
    if (own && own->uid == caller.uid)
        co_return own;
    co_return co_await graphicalSessionOfPeerUser(engine, caller);
}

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
    // The agent's places and memory are its own from now on: its place and
    // what its read buffer holds move to the agents' pool, within its
    // bounds.
    if (peer->place && !peer->agent) {
        if (!peer->place->becomeAgent(peer->readBuffer ? &*peer->readBuffer : nullptr))
            co_return error(20, "Too many agents: uid " + std::to_string(caller.uid) + " may run " +
                                    std::to_string(peer->limits().agentsPerUser) + " at a time, all users " +
                                    std::to_string(peer->limits().agentPlaces) + ", and all of them may hold " +
                                    sizeText(peer->limits().agentBytes) + " of the daemon's memory");
        peer->agent = true;
    }
    if (hello.session == SessionKind::aqua) {
        // The name comes from the user database, not from the agent.
        auto lookup = engine.platform().userName;
        std::optional<std::string> name;
        if (lookup) {
            auto work = [lookup, uid = caller.uid] { return lookup(uid); };
            name = co_await runBlocking(std::move(work));
        }
        hello.user = name;
    }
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
    auto link = std::make_shared<AgentLink>(randomUUID(), connection, std::move(hello), engine.clock().now());
    if (peer->place)
        if (std::optional<Ledger::Charge> account = peer->ledger().charge(peer->place->account(), 0))
            link->chargeRepliesTo(std::move(*account));
    peer->linkID = link->id();
    const bool announce = peer->privileged() ||
                          peer->ledger().mayLog(peer->place->account(), Ledger::Topic::hello, peer->now()).write;
    // What registering starts (the login trigger, a presentation pass that
    // may ask this very agent whether now is a good moment) is the engine's
    // work, not this user's: the user's next request need not wait for it.
    if (slot)
        slot->park();
    co_await engine.registerAgent(link, auditSession, announce);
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
    context.whileWaiting = [slot, charge = ticket ? ticket->charge : nullptr, limits = &peer->limits()] {
        if (slot)
            slot->park();
        // Of what the request keeps while it waits, its own part has memory
        // behind it; the room of its reply, nothing yet.
        if (charge)
            charge->setBacked(std::min(charge->bytes(), limits->bytesPerRequest));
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
        co_return co_await daemon.manualTrigger(std::move(trigger->workflowID), caller);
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
        co_return co_await daemon.complete(std::move(complete->workflowID), caller);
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
                             std::string payload, Reply reply, std::shared_ptr<RequestScheduler::Slot> slot,
                             std::shared_ptr<const PeerService::Peer::Working> /* held until done */)
{
    const PeerLimits& limits = peer->limits();
    // A peer that has gone gets nothing more.
    if (peer->ended) {
        if (slot)
            peer->count(false);
        co_return;
    }
    // 1. The request, read now unless it was read as it was taken.
    std::optional<DaemonRequest> request;
    std::optional<PeerService::Peer::RootSide> rootSide;
    if (ticket && ticket->request) {
        request = std::move(ticket->request);
        ticket->request.reset();
    } else {
        // Large ones, on the pool; one larger than a few dozen reads gives
        // its text up once its values are read.
        Ledger::Charge* charge = ticket && ticket->charge ? ticket->charge.get() : nullptr;
        const std::size_t fixed = charge ? charge->bytes() : 0;
        const std::size_t most = peer->privileged() ? 0 : peer->share();
        const std::size_t firstRoom = limits.readingBytes(payload.size());
        const bool consume = payload.size() > 16 * limits.inlineDecodeBytes;
        const std::size_t givenUp = consume ? payload.size() : 0;
        auto read = [payload = std::move(payload), charge, fixed, most, firstRoom, consume,
                     who = peer->uidText()]() mutable {
            const std::string_view view = consume ? std::string_view() : std::string_view(payload);
            return readCharged(consume ? std::move(payload) : std::string(), view, charge, fixed, most, firstRoom,
                               consume, who);
        };
        // Named: GCC 12 mishandles a temporary that spans a co_await inside
        // an expression.
        Reading outcome = co_await runBlocking(std::move(read));
        if (!outcome.request) {
            reply.send(replyPayload(error(30, outcome.failure)));
            co_return;
        }
        request = std::move(outcome.request);
        // Root's side is what the request holds once read: what reading
        // it held, and the text it gave up while reading, which came off
        // that figure though the values read from it stay.
        if (peer->privileged())
            rootSide.emplace(*peer->service,
                             static_cast<std::size_t>(std::max<std::int64_t>(0, outcome.heldBytes)) + givenUp);
    }
    // 2. Its work.
    if (peer->ended) {
        if (slot)
            peer->count(false);
        co_return;
    }
    if (slot)
        peer->count(true);
    Answer answer = co_await dispatch(peer, std::move(*request), slot, ticket);
    request.reset();
    if (std::holds_alternative<std::monostate>(answer) || peer->ended)
        co_return;
    // 3. Its reply, charged before it is made (where its size can be known
    // before) or before it is sent.
    Ledger::Charge* charge = ticket && ticket->charge ? ticket->charge.get() : nullptr;
    // The answer is made: what its charge holds from here on, the answer
    // and then its coded form, has memory behind it.
    auto fits = [&](std::size_t bytes) {
        if (!charge)
            return true;
        const bool fitted = charge->resize(limits.bytesPerRequest + bytes, nullptr, Ledger::Turn::finishing);
        charge->setBacked(charge->bytes());
        return fitted;
    };
    if (auto* shared = std::get_if<SharedPayload>(&answer)) {
        if (fits((*shared)->size()))
            reply.send(std::move(*shared));
        else
            reply.send(doesNotFit(*peer, (*shared)->size()));
        co_return;
    }
    DaemonResponse& response = std::get<DaemonResponse>(answer);
    if (const auto* queued = response.as<DaemonResponse::Queued>(); queued && rootSide)
        rootSide->queued(queued->runID);
    // A person's answer that does not fit now is not lost: it is kept, and
    // the reply says where to read it.
    std::optional<std::string> runID;
    const bool isResult = response.as<DaemonResponse::Result>() != nullptr;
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
            charge->setBacked(charge->bytes());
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
    reply.send(std::move(encoded));
}

// Ends a connection chosen to make room for another user's, telling its
// peer why.
Ledger::Evict evictor(std::shared_ptr<Engine> engine, std::weak_ptr<Ledger> ledger, std::weak_ptr<Connection> connection)
{
    return [engine, ledger, connection](const Ledger::Eviction& eviction) {
        const std::string victim = "uid " + std::to_string(eviction.uid);
        if (const auto held = ledger.lock()) {
            // The line is about the user that gave the place up.
            const Ledger::LogPermit permit = held->mayLog(nullptr, Ledger::Topic::eviction,
                                                          engine->clock().now().secondsSinceReference);
            if (permit.write)
                engine->log().log(LogLevel::error, LogCategory::xpc,
                                  "Closing a connection of " + victim + ", which holds the most connections (" +
                                      std::to_string(eviction.held) + "), to make room for uid " +
                                      std::to_string(eviction.forUID) +
                                      (permit.leftOut > 0 ? " (" + std::to_string(permit.leftOut) +
                                                                " such lines left out before this one)"
                                                          : std::string()));
        }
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
    const Ledger::LogPermit permit = ledger_->mayLog(nullptr, Ledger::Topic::refusal,
                                                     engine_->clock().now().secondsSinceReference);
    if (permit.write)
        engine_->log().log(LogLevel::error, LogCategory::xpc, "Refused a connection: " + reason);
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

Ledger::Charge PeerService::restoredCharge(std::uint32_t uid, std::size_t bytes)
{
    const auto& hasSession = engine_->platform().userHasSession;
    const Ledger::Pool pool =
        hasSession && hasSession(uid) ? Ledger::Pool::sessionUsers : Ledger::Pool::sessionless;
    return ledger_->restore(uid, pool, bytes);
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
        const auto& hasSession = engine_->platform().userHasSession;
        const Ledger::Pool pool = hasSession && hasSession(peer->caller.uid) ? Ledger::Pool::sessionUsers
                                                                             : Ledger::Pool::sessionless;
        Ledger::Admission admission = ledger_->admit(peer->caller.uid, pool, now,
                                                     evictor(engine_, ledger_, connection));
        if (!admission.place) {
            const std::string message = refusalMessage(limits, admission.refusal, pool, peer->caller);
            if (admission.log.write)
                engine_->log().log(LogLevel::error, LogCategory::xpc,
                                   "Refusing connections: " + message +
                                       " (logged once while the user stays connected)" +
                                       (admission.log.leftOut > 0
                                            ? " (" + std::to_string(admission.log.leftOut) +
                                                  " such lines left out before this one)"
                                            : std::string()));
            connection->refuse(XPCCodec::encode(error(20, message)));
            return;
        }
        peer->place = std::move(admission.place);
        peer->waiter = ledger_->waiter([weak = std::weak_ptr<Connection>(connection)] {
            if (const auto waiting = weak.lock())
                waiting->resume();
        });
        connection->setMemoryBudget([peer](std::ptrdiff_t change) { return peer->holdReadBuffer(change); },
                                    [peer](std::size_t bytes) { peer->heldByReadBuffer(bytes); });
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
    connection->limitRequests(
        {limits.requestsPerConnection, limits.unsentBytesBeforeWaiting, limits.requestsPerConnection});
    connection->setSendDeadline(engine_->clock(), limits.unreadRepliesDeadlineSeconds,
                                [weakPeer, seconds = limits.unreadRepliesDeadlineSeconds] {
                                    if (const auto held = weakPeer.lock())
                                        held->logBounded(Ledger::Topic::unreadReplies, LogLevel::error,
                                                         "Closing a connection of " + held->uidText() +
                                                             ": it read none of its replies for " +
                                                             std::to_string(static_cast<int>(seconds)) +
                                                             " s (logged once while the user stays connected)");
                                });
    if (!peer->privileged()) {
        // A person's answer is read in the room set apart for it, never
        // behind a request of the agent's own that its user has no room
        // for now: that request is answered busy, and never held.
        connection->setRefusalBeforeReply([weakPeer](std::size_t frameBytes) -> std::optional<std::string> {
            const auto held = weakPeer.lock();
            if (!held)
                return std::nullopt;
            return replyPayload(error(1, "Busy: a request of " + sizeText(frameBytes) +
                                             " was not taken while the daemon awaits this agent's answer: what " +
                                             held->uidText() +
                                             "'s agents may hold of the daemon's memory is in use; send it again "
                                             "later"));
        });
        connection->setAdmissionDeadline(engine_->clock(), limits.admissionDeadlineSeconds, [weakPeer] {
            const auto held = weakPeer.lock();
            const std::string who = held ? held->uidText() : "this user";
            return XPCCodec::encode(error(1, "Busy: what " + who +
                                                 " may hold of the daemon's memory stayed in use while a request "
                                                 "waited; try again later"));
        });
    }
    ConnectionHandlers handlers;
    if (!peer->privileged()) {
        handlers.admitRequest = [peer](std::string_view payload, std::size_t heldBytes) {
            return peer->admit(payload, heldBytes);
        };
        handlers.checkFrame = [peer](std::size_t frameBytes) { return peer->refusalOfFrame(frameBytes); };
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
    std::string line = "Accounting of local clients:";
    for (const Ledger::Pool pool : {Ledger::Pool::sessionless, Ledger::Pool::sessionUsers, Ledger::Pool::agents}) {
        const Ledger::PoolFigures figures = ledger_->figures(pool);
        line += std::string(" ") + Ledger::poolName(pool) + ": " + std::to_string(figures.places) + " places, " +
                std::to_string(figures.bytes) + " bytes charged, at most " + std::to_string(figures.peakBytes) +
                " of " + std::to_string(figures.limitBytes) + ", " + std::to_string(figures.waiting) + " waiting;";
    }
    const Counters counted = counters();
    const std::size_t charged = ledger_->chargedBytes();
    line += " all: " + std::to_string(charged) + " bytes charged, at most " +
            std::to_string(ledger_->peakChargedBytes()) + " of " + std::to_string(limits().mostChargedBytes()) +
            "; requests of users: " + std::to_string(counted.dispatched) + " dispatched, " +
            std::to_string(counted.dropped) + " dropped as their peer had gone; status lists built: " +
            std::to_string(engine_->statusListBuilds());
    // Uncovered: above rest beyond the charges that memory stands behind;
    // reservations (room set apart for what is still to come) cover
    // nothing yet.
    const Weight weight = weigh();
    const HeapWatch::Reading& heap = weight.heap;
    line += "; heap: " + std::to_string(heap.inUse) + " bytes in use, " + std::to_string(heap.rest) + " at rest, " +
            std::to_string(heap.uncovered) + " above rest not charged, at most " +
            std::to_string(heap.mostUncovered) + "; reserved: " + std::to_string(weight.reserved) +
            " bytes of the charges, with nothing behind them yet; root's side: " + std::to_string(weight.rootSide) +
            " bytes; backstop: " + (backstop_.on ? "on" : "off") + ", engaged " + std::to_string(backstop_.engaged) +
            " times";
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
    heap_.settle(rootSideBytes());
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

bool PeerService::backstopOn()
{
    const double now = engine_->clock().monotonicSeconds();
    constexpr double readEvery = 0.1;
    if (now - backstop_.lastRead >= readEvery)
        checkBackstop();
    return backstop_.on;
}

std::size_t PeerService::rootSideBytes()
{
    // Root's dialogs stay on its side while queued and while on screen:
    // then the request that presents one to an agent is held too, as long
    // as the dialog, until the agent has read it. Once a dialog has been
    // answered or withdrawn, what it held goes with it.
    std::size_t bytes = rootUnderWay_;
    if (rootQueued_.empty())
        return bytes;
    std::set<std::string_view> queued;
    for (const QueuedRun& run : engine_->queue().items())
        queued.insert(run.id);
    std::set<std::string_view> presenting;
    for (const auto& [lane, run] : engine_->presenting())
        presenting.insert(run.id);
    std::erase_if(rootQueued_, [&](const auto& entry) {
        return !queued.count(entry.first) && !presenting.count(entry.first);
    });
    for (const auto& [runID, held] : rootQueued_)
        bytes += presenting.count(runID) ? 2 * held : held;
    return bytes;
}

PeerService::Weight PeerService::weigh()
{
    Weight weight;
    weight.charged = ledger_->chargedBytes();
    weight.reserved = std::min(weight.charged, ledger_->reservationBytes());
    weight.heap = heap_.read(weight.charged - weight.reserved);
    weight.rootSide = rootSideBytes();
    // What unprivileged peers hold with memory behind it, and what no
    // charge covers, less what root's own requests and dialogs hold.
    weight.weighed = weight.heap.aboveRest - std::min(weight.heap.aboveRest, weight.rootSide);
    return weight;
}

void PeerService::checkBackstop()
{
    backstop_.lastRead = engine_->clock().monotonicSeconds();
    const Weight weight = weigh();
    const std::size_t bound = limits().backstopBytes(ledger_->figures(Ledger::Pool::sessionUsers).reservedBytes +
                                                     ledger_->figures(Ledger::Pool::agents).reservedBytes);
    auto mib = [](std::size_t bytes) { return std::to_string((bytes + mebibyte - 1) / mebibyte) + " MiB"; };
    if (!backstop_.on && weight.weighed > bound) {
        backstop_.on = true;
        ++backstop_.engaged;
        engine_->log().log(LogLevel::error, LogCategory::xpc,
                           "Answering users other than root busy: the daemon's heap is " +
                               mib(weight.heap.aboveRest) + " above rest, " + mib(weight.weighed) +
                               " of it for users other than root, past its bound of " + mib(bound) + " (" +
                               mib(weight.charged - weight.reserved) + " charged to users, " +
                               mib(weight.rootSide) + " root's own); agents are served");
    } else if (backstop_.on && weight.weighed <= bound / 10 * 9) {
        backstop_.on = false;
        engine_->log().log(LogLevel::notice, LogCategory::xpc,
                           "Taking from users again: the daemon's heap is " + mib(weight.heap.aboveRest) +
                               " above rest, " + mib(weight.weighed) + " of it for users other than root");
    }
    // While on, read again each second: nothing else may come to ask.
    if (backstop_.on) {
        backstop_.recheck = engine_->clock().startTimer(engine_->executor(), 1, [weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->checkBackstop();
        });
    } else {
        backstop_.recheck.reset();
    }
}

} // namespace tallowick
