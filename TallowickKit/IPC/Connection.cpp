#include "TallowickKit/IPC/Connection.hpp"

#include "TallowickKit/IPC/Frame.hpp"

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/write.hpp>

#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

namespace tallowick {

namespace {

const std::string connectionClosed = "Connection closed";

} // namespace

// --- Reply

Reply::Reply(std::weak_ptr<Connection> connection, std::uint64_t id, Keepsake keepsake)
    : connection_(std::move(connection)), id_(id), pending_(true), keepsake_(std::move(keepsake)) {}

Reply::Reply(Reply&& other) noexcept
    : connection_(std::move(other.connection_)), id_(other.id_), pending_(other.pending_),
      keepsake_(std::move(other.keepsake_)) {
    other.pending_ = false;
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        abandon();
        connection_ = std::move(other.connection_);
        id_ = other.id_;
        pending_ = other.pending_;
        keepsake_ = std::move(other.keepsake_);
        other.pending_ = false;
    }
    return *this;
}

Reply::~Reply() { abandon(); }

void Reply::send(std::string payload) {
    if (!pending_) {
        return;
    }
    pending_ = false;
    if (auto connection = connection_.lock()) {
        connection->sendReply(id_, std::move(payload), nullptr, std::move(keepsake_));
    }
    keepsake_.reset();
}

void Reply::send(std::string payload, Keepsake alsoKept) {
    if (alsoKept)
        keepsake_ = std::make_shared<std::pair<Keepsake, Keepsake>>(std::move(keepsake_), std::move(alsoKept));
    send(std::move(payload));
}

void Reply::send(SharedPayload payload) {
    if (!pending_) {
        return;
    }
    pending_ = false;
    if (auto connection = connection_.lock()) {
        connection->sendReply(id_, std::nullopt,
                              payload ? std::move(payload) : std::make_shared<const std::string>(),
                              std::move(keepsake_));
    }
    keepsake_.reset();
}

void Reply::abandon() {
    if (!pending_) {
        return;
    }
    pending_ = false;
    if (auto connection = connection_.lock()) {
        connection->sendReply(id_, std::nullopt, nullptr, std::move(keepsake_));
    }
    keepsake_.reset();
}

// --- Connection

Connection::Connection(Socket socket, State state)
    : strand_(asio::make_strand(socket.get_executor())), socket_(std::move(socket)), state_(state) {}

Connection::Connection(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))), state_(State::connecting) {}

Connection::~Connection() = default;

std::shared_ptr<Connection> Connection::adopt(Socket socket, std::optional<PeerCredentials> peer) {
    std::shared_ptr<Connection> connection(new Connection(std::move(socket), State::open));
    connection->peer_ = peer;
    connection->makeNonBlocking();
    return connection;
}

std::shared_ptr<Connection> Connection::connectingEnd(asio::any_io_executor executor, ConnectOptions options) {
    std::shared_ptr<Connection> connection(new Connection(std::move(executor)));
    connection->connectingEnd_ = true;
    // A result may come back larger than any frame this end sends.
    connection->frameReader_.setLargestReply(maxReplyFrameLength);
    connection->connectOptions_ = options;
    return connection;
}

std::shared_ptr<Connection> Connection::connect(asio::any_io_executor executor, std::string path,
                                                ConnectOptions options) {
    std::shared_ptr<Connection> connection = connectingEnd(std::move(executor), options);
    connection->path_ = std::move(path);
    connection->connectAtOnce();
    return connection;
}

std::shared_ptr<Connection> Connection::connected(Socket socket, ConnectOptions options) {
    std::shared_ptr<Connection> connection = connectingEnd(socket.get_executor(), options);
    connection->socket_.emplace(std::move(socket));
    return connection;
}

void Connection::start(ConnectionHandlers handlers) {
    asio::dispatch(strand_, [self = shared_from_this(), handlers = std::move(handlers)]() mutable {
        self->handlers_ = std::make_shared<ConnectionHandlers>(std::move(handlers));
        if (self->state_ == State::closed) {
            return;
        }
        if (self->state_ == State::connecting) {
            if (self->connectFailure_) {
                self->closeWith(*self->connectFailure_);
            } else if (!self->socket_) {
                self->startConnecting();
            } else if (self->finishConnecting()) {
                self->readMore();
            }
        } else {
            self->readMore();
        }
    });
}

void Connection::setLostReplyPayload(std::string payload) {
    asio::dispatch(strand_, [self = shared_from_this(), payload = std::move(payload)]() mutable {
        self->lostReply_ = std::move(payload);
    });
}

void Connection::setFrameDeadline(const Clock& clock, double seconds, std::function<void()> onOverdue) {
    asio::dispatch(strand_, [self = shared_from_this(), clock = &clock, seconds,
                             onOverdue = std::move(onOverdue)]() mutable {
        self->frameClock_ = clock;
        self->frameDeadlineSeconds_ = seconds;
        self->onFrameOverdue_ = std::move(onOverdue);
    });
}

void Connection::setAdmissionDeadline(const Clock& clock, double seconds, std::function<std::string()> refusal) {
    asio::dispatch(strand_, [self = shared_from_this(), clock = &clock, seconds,
                             refusal = std::move(refusal)]() mutable {
        self->admissionClock_ = clock;
        self->admissionDeadlineSeconds_ = seconds;
        self->admissionRefusal_ = std::move(refusal);
    });
}

void Connection::limitRequests(RequestLimits limits) {
    asio::dispatch(strand_, [self = shared_from_this(), limits] { self->requestLimits_ = limits; });
}

void Connection::setSendDeadline(const Clock& clock, double seconds, std::function<void()> onOverdue) {
    asio::dispatch(strand_, [self = shared_from_this(), clock = &clock, seconds,
                             onOverdue = std::move(onOverdue)]() mutable {
        self->sendClock_ = clock;
        self->sendDeadlineSeconds_ = seconds;
        self->onSendOverdue_ = std::move(onOverdue);
    });
}

void Connection::resume() {
    // Posted: the admission's owner may call this while a connection of its
    // own, or this one, is inside a call to it.
    asio::post(strand_, [self = shared_from_this()] {
        if (self->state_ != State::open || self->takingFrames_ || self->paused_ != Pause::admission) {
            return;
        }
        self->paused_ = Pause::none;
        self->takeFrames();
    });
}

void Connection::refuse(std::string payload) {
    asio::dispatch(strand_, [self = shared_from_this(), payload = std::move(payload)] {
        if (self->state_ == State::closed) {
            return;
        }
        // One short frame on a fresh socket, or on one with nothing queued:
        // a single write takes it without waiting (the socket is
        // non-blocking), and it starts where a frame may start. What the
        // connection still owes its peer is dropped with it.
        const bool betweenFrames = !self->writeInProgress_ && self->outgoing_.empty() && !self->writeError_;
        if (self->socket_ && betweenFrames) {
            const std::string frame = encodeFrame(FrameKind::reply, 0, payload);
            asio::error_code ignored;
            self->socket_->write_some(asio::buffer(frame), ignored);
        }
        self->closeWith("refused");
    });
}

void Connection::close() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->closeWith(connectionClosed); });
}

void Connection::startRequest(std::string payload, Completion completion, Keepsake keepsake,
                              std::optional<AwaitedAnswer> answer) {
    asio::dispatch(strand_, [self = shared_from_this(), payload = std::move(payload),
                             completion = std::move(completion), keepsake = std::move(keepsake),
                             answer = std::move(answer)]() mutable {
        // The server turned this connection away: its answer stands for
        // every request.
        if (self->refusal_) {
            completion(SendResult{self->refusal_, {}, nullptr}, Delivery::failed);
            return;
        }
        if (self->state_ == State::closed) {
            completion(SendResult{std::nullopt, self->closeReason_, nullptr}, Delivery::failed);
            return;
        }
        // The peer would end the connection over such a frame; fail only
        // this request instead.
        if (payload.size() > maxFramePayload) {
            completion(SendResult{std::nullopt, "Message too large", nullptr}, Delivery::failed);
            return;
        }
        const std::uint64_t id = self->nextID_++;
        self->pending_.emplace(id, std::move(completion));
        if (answer) {
            self->answerKeepers_.emplace(id, std::move(*answer));
        }
        self->queueFrame(FrameKind::request, id, std::move(payload), nullptr, std::move(keepsake));
    });
}

void Connection::sendReply(std::uint64_t id, std::optional<std::string> payload, SharedPayload shared,
                           Keepsake keepsake) {
    asio::dispatch(strand_, [self = shared_from_this(), id, payload = std::move(payload), shared = std::move(shared),
                             keepsake = std::move(keepsake)]() mutable {
        if (self->state_ == State::closed) {
            return;
        }
        // No answer (a lost Reply), or one too large to frame: the lost-reply
        // payload, so the peer is not left waiting.
        const bool lost = !shared && !payload;
        if (lost || (shared ? shared->size() : payload->size()) > maxReplyFramePayload) {
            shared.reset();
            payload = self->lostReply_;
        }
        self->queueFrame(FrameKind::reply, id, payload ? std::move(*payload) : std::string(), std::move(shared),
                         std::move(keepsake));
    });
}

void Connection::queueFrame(FrameKind kind, std::uint64_t id, std::string payload, SharedPayload shared,
                            Keepsake keepsake) {
    OutgoingFrame frame;
    if (shared) {
        appendFrameHeader(frame.bytes, kind, id, shared->size());
        frame.shared = std::move(shared);
    } else {
        appendFrame(frame.bytes, kind, id, payload);
    }
    frame.keepsake = std::move(keepsake);
    frame.answersRequest = kind == FrameKind::reply;
    unsentBytes_ += frame.size();
    outgoing_.push_back(std::move(frame));
    flush();
    readOnIfAllowed();
}

namespace {

// The address of a socket path, and its length as the event loop measures
// it (so abstract names work too); none for a path too long.
std::optional<std::pair<sockaddr_un, socklen_t>> socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    path.copy(address.sun_path, path.size());
    return std::pair{address, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())};
}

// A connect that waits for room in the server's backlog, at most this long
// before it tries again.
constexpr time_t backlogWaitSeconds = 2;

} // namespace

void Connection::connectAtOnce() {
    const auto address = socketAddress(path_);
    if (!address) {
        connectFailure_ = std::strerror(ENAMETOOLONG);
        return;
    }
    UniqueFd descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!descriptor) {
        connectFailure_ = std::strerror(errno);
        return;
    }
    if (::connect(descriptor.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) == 0) {
        Socket socket(strand_.get_inner_executor());
        asio::error_code error;
        socket.assign(asio::local::stream_protocol(), descriptor.get(), error);
        if (error) {
            connectFailure_ = error.message();
            return;
        }
        descriptor.release();
        socket_.emplace(std::move(socket));
        return;
    }
    // A full backlog: the connection waits for room once it is started.
    if (errno != EAGAIN && errno != EINTR) {
        connectFailure_ = std::strerror(errno);
    }
}

void Connection::startConnecting() {
    asio::co_spawn(strand_, waitForRoomInBacklog(shared_from_this()), asio::detached);
}

asio::awaitable<void> Connection::waitForRoomInBacklog(std::shared_ptr<Connection> self) {
    // The server's backlog was full. The event loop cannot wait for room in
    // it (the socket of a refused connect reads as writable, and unerred),
    // and another non-blocking connect would only find it full again behind
    // those that wait. A connect that blocks waits in the kernel's line, in
    // order: made on the pool, a few seconds at a time, until it is through
    // or this connection was closed.
    struct Attempt {
        UniqueFd descriptor;
        int error = 0;
    };
    while (self->state_ == State::connecting) {
        auto attempt = [path = self->path_]() {
            Attempt made;
            const auto address = socketAddress(path);
            made.descriptor = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!made.descriptor) {
                made.error = errno;
                return made;
            }
            const timeval wait{backlogWaitSeconds, 0};
            ::setsockopt(made.descriptor.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            if (::connect(made.descriptor.get(), reinterpret_cast<const sockaddr*>(&address->first),
                          address->second) != 0) {
                made.error = errno;
                made.descriptor = UniqueFd();
            }
            return made;
        };
        Attempt made = co_await runBlocking(std::move(attempt));
        // Closed meanwhile: the descriptor closes with the attempt.
        if (self->state_ != State::connecting) {
            co_return;
        }
        if (made.descriptor) {
            Socket socket(self->strand_.get_inner_executor());
            asio::error_code error;
            socket.assign(asio::local::stream_protocol(), made.descriptor.get(), error);
            if (error) {
                self->closeWith(error.message());
                co_return;
            }
            made.descriptor.release();
            self->socket_.emplace(std::move(socket));
            if (self->finishConnecting()) {
                self->readMore();
            }
            co_return;
        }
        if (made.error != EAGAIN && made.error != EINTR) {
            self->closeWith(std::strerror(made.error));
            co_return;
        }
    }
}

void Connection::readMore() {
    // Until the owner has admitted the frame at the front, no more is read
    // than the small buffer of the connection's place holds; once it has,
    // the rest of that frame.
    const bool admits = handlers_ && handlers_->admitFrame;
    std::size_t most = FrameReader::maximumRead;
    if (admits && !admitted_ && frameReader_.passingOver() == 0) {
        const std::size_t held = frameReader_.buffered();
        if (held >= FrameReader::keptCapacity) {
            return;
        }
        most = FrameReader::keptCapacity - held;
    }
    const std::span<char> room = frameReader_.prepare(most);
    // The pending read holds the connection: it lives while its socket is
    // open. Only this read writes to the room until it completes.
    readInProgress_ = true;
    socket_->async_read_some(asio::buffer(room.data(), room.size()),
                             asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code error,
                                                                                      std::size_t count) {
                                 self->onRead(error, count);
                             }));
}

void Connection::onRead(asio::error_code error, std::size_t count) {
    readInProgress_ = false;
    if (state_ == State::closed) {
        return;
    }
    if (error) {
        closeWith(error != asio::error::eof ? error.message() : writeError_.value_or(connectionClosed));
        return;
    }
    directWriteAllowed_ = true;
    frameReader_.commit(count);
    takeFrames();
}

void Connection::takeFrames() {
    // A reply sent from inside a request's handler lands here again; the
    // loop below goes on by itself.
    if (takingFrames_) {
        return;
    }
    takingFrames_ = true;
    bool frameCompleted = false;
    Pause stopped = Pause::none;
    while (state_ == State::open && takeOne(stopped, frameCompleted)) {
    }
    takingFrames_ = false;
    if (state_ != State::open) {
        return;
    }
    if (stopped != Pause::none) {
        pause(stopped);
        return;
    }
    paused_ = Pause::none;
    watchAdmission(false);
    // Safe while this runs: every way onto the strand holds a reference.
    keepAlive_.reset();
    if (frameReader_.fault() != FrameReader::Fault::none) {
        closeWith(std::string(FrameReader::describe(frameReader_.fault())));
        return;
    }
    watchFrameDeadline(frameCompleted);
    if (!readInProgress_) {
        readMore();
    }
}

bool Connection::takeOne(Pause& stopped, bool& frameCompleted) {
    // Judges what has come of the frame at the front: a length beyond what
    // a frame may carry is a fault as soon as it is in.
    const std::optional<FrameReader::View> whole = frameReader_.peek();
    const std::optional<FrameReader::Header> header = frameReader_.arrivingHeader();
    if (!header) {
        return false;
    }
    const bool request = header->kind == FrameKind::request;
    if (!admitted_) {
        // Answers are owed: the peer's next request waits in its socket.
        if (request && mustWait()) {
            stopped = Pause::answersOwed;
            return false;
        }
        const auto admit = handlers_ ? handlers_->admitFrame : nullptr;
        const auto awaited = request ? answerKeepers_.end() : answerKeepers_.find(header->id);
        const bool answer = awaited != answerKeepers_.end() && !awaited->second.keeper.expired();
        const std::size_t payloadBytes = frameReader_.arrivingFrameBytes() - frameLengthBytes - frameHeaderBytes;
        if (answer && payloadBytes > awaited->second.largestPayload) {
            // Longer than any answer awaited: not read, and its request
            // ends refused, the connection going on.
            const std::string why = "a reply of " + std::to_string(payloadBytes) + " bytes, where at most " +
                                    std::to_string(awaited->second.largestPayload) + " were awaited";
            frameReader_.passOver();
            frameCompleted = true;
            answerKeepers_.erase(awaited);
            if (const auto found = pending_.find(header->id); found != pending_.end()) {
                Completion completion = std::move(found->second);
                pending_.erase(found);
                completion(SendResult{std::nullopt, why, nullptr, true}, Delivery::replyArrived);
            }
            return true;
        }
        FrameVerdict verdict;
        if (!request && admit && !pending_.count(header->id)) {
            // A reply to nothing of ours: it is not wanted.
            verdict = FrameVerdict::skip({});
        } else if (admit) {
            const std::size_t frameBytes = frameReader_.arrivingFrameBytes();
            // A small frame is judged whole, by what it says.
            if (frameBytes <= FrameReader::keptCapacity && !whole) {
                return false;
            }
            IncomingFrame incoming;
            incoming.kind = header->kind;
            incoming.id = header->id;
            incoming.payloadBytes = payloadBytes;
            if (whole) {
                incoming.payload = whole->payload;
            }
            incoming.answer = request ? awaitsAnswer() : answer;
            verdict = admit(incoming);
            if (verdict.kind == FrameVerdict::Kind::wait) {
                waitedBesideAnswer_ = incoming.answer;
                stopped = Pause::admission;
                return false;
            }
        }
        frameCompleted = true;
        if (verdict.kind == FrameVerdict::Kind::skip) {
            frameReader_.passOver();
            if (request) {
                // Counted as any request is, until its answer is written.
                ++requestsInFlight_;
                queueFrame(FrameKind::reply, header->id, std::move(verdict.answer), nullptr, nullptr);
            }
            return true;
        }
        admitted_ = true;
        admittedKeepsake_ = std::move(verdict.keepsake);
    }
    std::optional<Frame> frame = frameReader_.next();
    if (!frame) {
        return false;
    }
    admitted_ = false;
    frameCompleted = true;
    onFrame(std::move(*frame), std::exchange(admittedKeepsake_, nullptr));
    return true;
}

Connection::Figures Connection::figures() const {
    return Figures{requestsInFlight_, unsentBytes_, frameReader_.capacity(),
                   admitted_ ? frameReader_.arrivingFrameBytes() : 0, frameReader_.passingOver()};
}

bool Connection::awaitsAnswer() {
    std::erase_if(answerKeepers_, [](const auto& entry) { return entry.second.keeper.expired(); });
    return !answerKeepers_.empty();
}

void Connection::pause(Pause why) {
    paused_ = why;
    // With no read pending, the connection holds itself: its socket is open.
    keepAlive_ = shared_from_this();
    // A frame the owner keeps waiting waits on us, not on the peer: its
    // deadline starts again once it is taken. One that waits to be taken
    // has a deadline of its own.
    frameTimer_.reset();
    watchAdmission(why == Pause::admission);
    // A served peer that hangs up while it is owed answers, or while its
    // frames wait to be taken, gets nothing more: what it sent and was not
    // taken is dropped, and the owner hears of the end now rather than
    // when a reply finds the socket closed. The watch starts before the
    // look, so a hang-up between the two is not missed.
    if (!connectingEnd_) {
        watchForHangUp();
        if (peerHasGone()) {
            closeWith(peerGoneReason);
        }
    }
}

void Connection::watchForHangUp() {
    if (watchingForHangUp_ || !socket_) {
        return;
    }
    watchingForHangUp_ = true;
    // Completes when the socket reports an error or a hang-up, never for
    // bytes that arrive.
    socket_->async_wait(Socket::wait_error,
                        asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code error) {
                            self->watchingForHangUp_ = false;
                            if (error || self->state_ != State::open) {
                                return;
                            }
                            if (self->peerHasGone()) {
                                self->closeWith(peerGoneReason);
                            } else if (self->paused_ != Pause::none) {
                                self->watchForHangUp();
                            }
                        }));
}

void Connection::watchAdmission(bool waiting) {
    if (!waiting) {
        admissionTimer_.reset();
        return;
    }
    if (admissionTimer_ || !admissionClock_) {
        return;
    }
    admissionTimer_ = admissionClock_->startTimer(strand_, admissionDeadlineSeconds_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->state_ != State::open || self->paused_ != Pause::admission) {
            return;
        }
        std::string refusal = self->admissionRefusal_ ? self->admissionRefusal_() : self->lostReply_;
        self->refuse(std::move(refusal));
    });
}

bool Connection::peerHasGone() {
    if (!socket_) {
        return false;
    }
    // Both directions shut: the peer closed its end. Data it sent first may
    // still wait to be read; it is not wanted.
    pollfd watched{socket_->native_handle(), POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

bool Connection::mustWait() const {
    // A peer that takes no more bytes gets no more replies: reading on
    // finds its end.
    if (writeError_) {
        return false;
    }
    return requestsInFlight_ >= requestLimits_.requestsInFlight || unsentBytes_ > requestLimits_.unsentBytes;
}

void Connection::readOnIfAllowed() {
    if (takingFrames_ || state_ != State::open) {
        return;
    }
    // Reading goes on once answers may be taken again; a frame the owner
    // keeps waiting is asked about again once an answer is awaited behind
    // it (the owner may pass over a request then).
    if ((paused_ == Pause::answersOwed && !mustWait()) ||
        (paused_ == Pause::admission && !waitedBesideAnswer_ && awaitsAnswer())) {
        paused_ = Pause::none;
        takeFrames();
    }
}

void Connection::onFrame(Frame frame, Keepsake keepsake) {
    if (frame.kind == FrameKind::request) {
        ++requestsInFlight_;
        Reply reply(weak_from_this(), frame.id, std::move(keepsake));
        if (auto handlers = handlers_; handlers && handlers->onRequest) {
            handlers->onRequest(std::move(frame.payload), std::move(reply));
        }
    } else if (frame.id == 0 && connectingEnd_) {
        // The server refused the connection: its answer is the reply to
        // every request, those sent and those still to come.
        refusal_ = std::move(frame.payload);
        auto pending = std::move(pending_);
        pending_.clear();
        answerKeepers_.clear();
        for (auto& [id, completion] : pending) {
            completion(SendResult{refusal_, {}, nullptr}, Delivery::replyArrived);
        }
    } else if (auto found = pending_.find(frame.id); found != pending_.end()) {
        // Unknown ids and second replies are ignored: the entry is gone
        // after the first.
        Completion completion = std::move(found->second);
        pending_.erase(found);
        answerKeepers_.erase(frame.id);
        completion(SendResult{std::move(frame.payload), {}, std::move(keepsake)}, Delivery::replyArrived);
    }
}

void Connection::watchFrameDeadline(bool frameCompleted) {
    if (!frameClock_) {
        return;
    }
    if (!frameReader_.midFrame()) {
        frameTimer_.reset();
        return;
    }
    // The frame that is still arriving keeps the deadline of its first byte.
    if (frameTimer_ && !frameCompleted) {
        return;
    }
    frameTimer_ = frameClock_->startTimer(strand_, frameDeadlineSeconds_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->state_ != State::open || !self->frameReader_.midFrame()) {
            return;
        }
        if (auto onOverdue = std::move(self->onFrameOverdue_)) {
            onOverdue();
        }
        self->closeWith(frameOverdueReason);
    });
}

bool Connection::finishConnecting() {
    peer_ = peerCredentials(socket_->native_handle());
    if (connectOptions_.requiredServerUID) {
        if (!peer_) {
            closeWith("cannot identify the server");
            return false;
        }
        if (peer_->uid != *connectOptions_.requiredServerUID) {
            closeWith("the server runs as user " + std::to_string(peer_->uid) + ", not " +
                      std::to_string(*connectOptions_.requiredServerUID));
            return false;
        }
    }
    state_ = State::open;
    makeNonBlocking();
    flush();
    return true;
}

void Connection::makeNonBlocking() {
    // Without it a direct write that does not fit would block the loop.
    asio::error_code error;
    socket_->non_blocking(true, error);
    directWrites_ = !error;
}

void Connection::flush() {
    if (state_ != State::open || writeInProgress_ || outgoing_.empty()) {
        return;
    }
    // The peer takes nothing more: what it would be sent is dropped.
    if (writeError_) {
        outgoing_.clear();
        writtenOfFront_ = 0;
        unsentBytes_ = 0;
        return;
    }
    // A request or reply usually fits in the socket buffer: write it at once
    // and skip the round through the loop. Only the first frame after each
    // read goes that way, so a burst of frames still leaves in few writes
    // (the asynchronous write gathers whatever is queued while it runs).
    // The socket is non-blocking, so this never waits.
    if (directWrites_ && directWriteAllowed_) {
        directWriteAllowed_ = false;
        asio::error_code error;
        // Nearly always one small frame of its own: written without
        // gathering.
        const OutgoingFrame& front = outgoing_.front();
        const std::size_t count =
            outgoing_.size() == 1 && !front.shared
                ? socket_->write_some(asio::buffer(front.bytes.data() + writtenOfFront_,
                                                   front.bytes.size() - writtenOfFront_),
                                      error)
                : socket_->write_some(pendingBuffers(), error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            writeFailed(error);
            return;
        }
        written(count);
        if (state_ != State::open || outgoing_.empty()) {
            return;
        }
    }
    writeInProgress_ = true;
    watchSendDeadline();
    writeSome();
}

std::vector<asio::const_buffer> Connection::pendingBuffers() const {
    // Enough frames for one large write; the kernel takes what fits.
    constexpr std::size_t mostFrames = 32;
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(2 * std::min(outgoing_.size(), mostFrames));
    std::size_t skip = writtenOfFront_;
    for (std::size_t i = 0; i < outgoing_.size() && i < mostFrames; ++i) {
        const OutgoingFrame& frame = outgoing_[i];
        const std::string_view parts[] = {frame.bytes, frame.shared ? std::string_view(*frame.shared)
                                                                     : std::string_view()};
        for (std::string_view part : parts) {
            const std::size_t skipped = std::min(skip, part.size());
            skip -= skipped;
            if (part.size() > skipped) {
                buffers.emplace_back(part.data() + skipped, part.size() - skipped);
            }
        }
    }
    return buffers;
}

void Connection::written(std::size_t count) {
    unsentBytes_ -= std::min(count, unsentBytes_);
    while (count > 0 && !outgoing_.empty()) {
        const std::size_t left = outgoing_.front().size() - writtenOfFront_;
        if (count < left) {
            writtenOfFront_ += count;
            return;
        }
        count -= left;
        writtenOfFront_ = 0;
        // The frame has gone out whole: what was held for it goes back.
        if (outgoing_.front().answersRequest && requestsInFlight_ > 0) {
            --requestsInFlight_;
        }
        outgoing_.pop_front();
    }
}

void Connection::writeSome() {
    // A piece at a time, so that each piece the peer takes counts as it
    // reading (the send deadline) and gives back what its frames held. The
    // buffers stay valid: frames leave the queue only once written, and
    // adding to a deque moves none of them.
    socket_->async_write_some(pendingBuffers(),
                              asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code error,
                                                                                       std::size_t count) {
                                  self->onWritten(error, count);
                              }));
}

void Connection::onWritten(asio::error_code error, std::size_t count) {
    if (state_ != State::open) {
        writeInProgress_ = false;
        return;
    }
    written(count);
    if (!error && count > 0 && sendClock_) {
        lastSendProgress_ = sendClock_->monotonicSeconds();
    }
    if (error) {
        writeInProgress_ = false;
        writeFailed(error);
        return;
    }
    if (!outgoing_.empty()) {
        writeSome();
    } else {
        writeInProgress_ = false;
        sendTimer_.reset();
    }
    readOnIfAllowed();
}

void Connection::watchSendDeadline() {
    if (!sendClock_ || sendTimer_) {
        return;
    }
    lastSendProgress_ = sendClock_->monotonicSeconds();
    armSendTimer(sendDeadlineSeconds_);
}

void Connection::armSendTimer(double seconds) {
    sendTimer_ = sendClock_->startTimer(strand_, seconds, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->state_ != State::open) {
            return;
        }
        if (!self->writeInProgress_) {
            self->sendTimer_.reset();
            return;
        }
        // The peer took bytes since the timer started: it reads, slowly.
        const double idle = self->sendClock_->monotonicSeconds() - self->lastSendProgress_;
        if (idle < self->sendDeadlineSeconds_) {
            self->armSendTimer(self->sendDeadlineSeconds_ - idle);
            return;
        }
        if (auto onOverdue = std::move(self->onSendOverdue_)) {
            onOverdue();
        }
        self->closeWith(sendOverdueReason);
    });
}

void Connection::writeFailed(const asio::error_code& error) {
    // A server that hung up may have answered first (one that refused us
    // did): its bytes are still to be read, and their end closes. A
    // connection that was never started reads nothing, so it closes now,
    // and so does a served one: its peer has gone, and nothing it still
    // sends will be answered.
    const bool reading = handlers_ != nullptr;
    if (connectingEnd_ && reading &&
        (error == asio::error::broken_pipe || error == asio::error::connection_reset)) {
        writeError_ = error.message();
        outgoing_.clear();
        writtenOfFront_ = 0;
        unsentBytes_ = 0;
        sendTimer_.reset();
        // A connection that stopped reading to wait for the peer reads on.
        readOnIfAllowed();
        return;
    }
    closeWith(error.message());
}

void Connection::closeWith(const std::string& reason) {
    if (state_ == State::closed) {
        return;
    }
    state_ = State::closed;
    closeReason_ = reason;
    frameTimer_.reset();
    onFrameOverdue_ = nullptr;
    sendTimer_.reset();
    onSendOverdue_ = nullptr;
    asio::error_code ignored;
    if (socket_) {
        socket_->shutdown(Socket::shutdown_both, ignored);
        socket_->close(ignored);
    }
    admissionTimer_.reset();
    admissionRefusal_ = nullptr;
    // Closing the socket ended its read and its write: the buffers are
    // nobody's now, and what was held for frames not written or not taken
    // goes back.
    frameReader_.release();
    admittedKeepsake_.reset();
    outgoing_.clear();
    writtenOfFront_ = 0;
    unsentBytes_ = 0;
    auto pending = std::move(pending_);
    pending_.clear();
    answerKeepers_.clear();
    for (auto& [id, completion] : pending) {
        completion(SendResult{std::nullopt, reason, nullptr}, Delivery::failed);
    }
    // Handlers often hold the connection; dropping them breaks the cycle.
    auto handlers = std::move(handlers_);
    handlers_.reset();
    if (handlers && handlers->onClose) {
        handlers->onClose(reason);
    }
    // Last: the connection may hold only itself.
    const auto self = std::move(keepAlive_);
}

} // namespace tallowick
