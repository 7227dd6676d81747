#include "TallowickKit/IPC/Connection.hpp"

#include "TallowickKit/IPC/Frame.hpp"

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/write.hpp>

#include "TallowickKit/System/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace tallowick {

namespace {

const std::string connectionClosed = "Connection closed";

} // namespace

// --- Reply

Reply::Reply(std::weak_ptr<Connection> connection, std::uint64_t id)
    : connection_(std::move(connection)), id_(id), pending_(true) {}

Reply::Reply(Reply&& other) noexcept
    : connection_(std::move(other.connection_)), id_(other.id_), pending_(other.pending_) {
    other.pending_ = false;
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        abandon();
        connection_ = std::move(other.connection_);
        id_ = other.id_;
        pending_ = other.pending_;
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
        connection->sendReply(id_, std::move(payload));
    }
}

void Reply::abandon() {
    if (!pending_) {
        return;
    }
    pending_ = false;
    if (auto connection = connection_.lock()) {
        connection->sendReply(id_, std::nullopt);
    }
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

std::shared_ptr<Connection> Connection::connect(asio::any_io_executor executor, std::string path,
                                                ConnectOptions options) {
    std::shared_ptr<Connection> connection(new Connection(std::move(executor)));
    connection->path_ = std::move(path);
    connection->connectingEnd_ = true;
    connection->connectOptions_ = options;
    connection->connectAtOnce();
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
                self->startReading();
            }
        } else {
            self->startReading();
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

void Connection::setMemoryBudget(std::function<bool(Held what, std::ptrdiff_t change)> budget) {
    asio::dispatch(strand_, [self = shared_from_this(), budget = std::move(budget)]() mutable {
        self->budget_ = std::move(budget);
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

void Connection::startRequest(std::string payload, Completion completion) {
    asio::dispatch(strand_, [self = shared_from_this(), payload = std::move(payload),
                             completion = std::move(completion)]() mutable {
        // The server turned this connection away: its answer stands for
        // every request.
        if (self->refusal_) {
            completion(SendResult{self->refusal_, {}}, Delivery::failed);
            return;
        }
        if (self->state_ == State::closed) {
            completion(SendResult{std::nullopt, self->closeReason_}, Delivery::failed);
            return;
        }
        // The peer would end the connection over such a frame; fail only
        // this request instead.
        if (payload.size() > maxFramePayload) {
            completion(SendResult{std::nullopt, "Message too large"}, Delivery::failed);
            return;
        }
        const std::uint64_t id = self->nextID_++;
        self->pending_.emplace(id, std::move(completion));
        appendFrame(self->outgoing_, FrameKind::request, id, payload);
        self->flush();
        self->unsentChanged();
    });
}

void Connection::sendReply(std::uint64_t id, std::optional<std::string> payload) {
    asio::dispatch(strand_, [self = shared_from_this(), id, payload = std::move(payload)]() mutable {
        if (self->state_ == State::closed) {
            return;
        }
        if (self->requestsInFlight_ > 0) {
            --self->requestsInFlight_;
        }
        // A reply too large to frame still answers: with the lost-reply
        // payload, so the peer is not left waiting.
        const std::string& body =
            payload && payload->size() <= maxFramePayload ? *payload : self->lostReply_;
        appendFrame(self->outgoing_, FrameKind::reply, id, body);
        self->flush();
        self->unsentChanged();
    });
}

void Connection::connectAtOnce() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(address.sun_path)) {
        connectFailure_ = std::strerror(ENAMETOOLONG);
        return;
    }
    path_.copy(address.sun_path, path_.size());
    UniqueFd descriptor(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!descriptor) {
        connectFailure_ = std::strerror(errno);
        return;
    }
    // Measured as the event loop measures it, so abstract names work too.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    if (::connect(descriptor.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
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
    // A full backlog, or a signal: the event loop connects once the
    // connection is started, and waits as long as it takes.
    if (errno != EAGAIN && errno != EINPROGRESS && errno != EINTR) {
        connectFailure_ = std::strerror(errno);
    }
}

void Connection::startConnecting() {
    socket_.emplace(strand_.get_inner_executor());
    socket_->async_connect(asio::local::stream_protocol::endpoint(path_),
                          asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code error) {
                              if (self->state_ == State::closed) {
                                  return;
                              }
                              if (error) {
                                  self->closeWith(error.message());
                                  return;
                              }
                              if (self->finishConnecting()) {
                                  self->startReading();
                              }
                          }));
}

void Connection::startReading() {
    readMore();
}

void Connection::readMore() {
    // The reader's buffer grows only with what arrived; the budget, when
    // set, is asked first.
    if (!holdReadBuffer(frameReader_.capacityAfterPrepare())) {
        return;
    }
    const std::span<char> room = frameReader_.prepare();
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
    while (state_ == State::open && !mustWait()) {
        std::optional<Frame> frame = frameReader_.next();
        if (!frame) {
            break;
        }
        frameCompleted = true;
        // A buffer that grew for a large frame is given back once the frame
        // is taken, before its reply can ask for room of its own.
        if (frameReader_.capacity() < budgeted_) {
            holdReadBuffer(frameReader_.capacity());
        }
        onFrame(std::move(*frame));
    }
    takingFrames_ = false;
    if (state_ != State::open) {
        return;
    }
    if (mustWait()) {
        // Nothing more is read until answers have gone out. A frame cannot
        // finish meanwhile, so its deadline starts again afterwards. With
        // no read pending, the connection holds itself: its socket is open.
        readPaused_ = true;
        keepAlive_ = shared_from_this();
        frameTimer_.reset();
        return;
    }
    readPaused_ = false;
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

bool Connection::mustWait() const {
    // A peer that takes no more bytes gets no more replies: reading on
    // finds its end.
    if (writeError_) {
        return false;
    }
    return requestsInFlight_ >= requestLimits_.requestsInFlight || unsentBytes() > requestLimits_.unsentBytes;
}

void Connection::readOnIfAllowed() {
    if (readPaused_ && !takingFrames_ && state_ == State::open && !mustWait()) {
        takeFrames();
    }
}

void Connection::onFrame(Frame frame) {
    if (frame.kind == FrameKind::request) {
        ++requestsInFlight_;
        Reply reply(weak_from_this(), frame.id);
        if (auto handlers = handlers_; handlers && handlers->onRequest) {
            handlers->onRequest(std::move(frame.payload), std::move(reply));
        }
    } else if (frame.id == 0 && connectingEnd_) {
        // The server refused the connection: its answer is the reply to
        // every request, those sent and those still to come.
        refusal_ = std::move(frame.payload);
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& [id, completion] : pending) {
            completion(SendResult{refusal_, {}}, Delivery::replyArrived);
        }
    } else if (auto found = pending_.find(frame.id); found != pending_.end()) {
        // Unknown ids and second replies are ignored: the entry is gone
        // after the first.
        Completion completion = std::move(found->second);
        pending_.erase(found);
        completion(SendResult{std::move(frame.payload), {}}, Delivery::replyArrived);
    }
}

bool Connection::holdReadBuffer(std::size_t capacity) {
    return holdBytes(Held::arrivingFrames, capacity, budgeted_, readBudgetReason);
}

bool Connection::holdUnsentBytes() {
    // Only what the socket did not take at once is held here.
    return holdBytes(Held::unsentBytes, unsentBytes(), budgetedUnsent_, unsentBudgetReason);
}

bool Connection::holdBytes(Held kind, std::size_t wanted, std::size_t& granted, const char* refusedReason) {
    if (!budget_ || wanted == granted) {
        return true;
    }
    // Shared with the owner's other connections: ask before holding more,
    // give back what is no longer held.
    if (wanted > granted) {
        if (!budget_(kind, static_cast<std::ptrdiff_t>(wanted - granted))) {
            closeWith(refusedReason);
            return false;
        }
    } else {
        budget_(kind, -static_cast<std::ptrdiff_t>(granted - wanted));
    }
    granted = wanted;
    return true;
}

void Connection::unsentChanged() {
    if (state_ != State::open || !holdUnsentBytes()) {
        return;
    }
    readOnIfAllowed();
}

void Connection::watchFrameDeadline(bool frameCompleted) {
    if (!frameClock_) {
        return;
    }
    if (frameReader_.buffered() == 0) {
        frameTimer_.reset();
        return;
    }
    // The frame that is still arriving keeps the deadline of its first byte.
    if (frameTimer_ && !frameCompleted) {
        return;
    }
    frameTimer_ = frameClock_->startTimer(strand_, frameDeadlineSeconds_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->state_ != State::open || self->frameReader_.buffered() == 0) {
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
        return;
    }
    // A request or reply usually fits in the socket buffer: write it at once
    // and skip the round through the loop. Only the first frame after each
    // read goes that way, so a burst of frames still leaves in few writes
    // (the asynchronous write gathers whatever is queued while it runs).
    // The socket is non-blocking, so this never waits.
    asio::error_code error;
    std::size_t written = 0;
    if (directWrites_ && directWriteAllowed_) {
        directWriteAllowed_ = false;
        written = socket_->write_some(asio::buffer(outgoing_), error);
    }
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
        writeFailed(error);
        return;
    }
    if (written == outgoing_.size()) {
        outgoing_.clear();
        return;
    }
    outgoing_.erase(0, written);
    // Everything queued so far goes out in one write; what is queued
    // meanwhile waits for the next.
    writeInProgress_ = true;
    writing_.swap(outgoing_);
    outgoing_.clear();
    writtenOfWriting_ = 0;
    watchSendDeadline();
    writeSome();
}

void Connection::writeSome() {
    // A piece at a time, so that each piece the peer takes counts as it
    // reading (the send deadline) and frees what the budget holds.
    socket_->async_write_some(asio::buffer(writing_.data() + writtenOfWriting_, writing_.size() - writtenOfWriting_),
                              asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code error,
                                                                                       std::size_t count) {
                                  self->onWritten(error, count);
                              }));
}

void Connection::onWritten(asio::error_code error, std::size_t count) {
    writtenOfWriting_ = std::min(writtenOfWriting_ + count, writing_.size());
    if (!error && count > 0 && sendClock_) {
        lastSendProgress_ = sendClock_->now();
    }
    if (!error && state_ == State::open && writtenOfWriting_ < writing_.size()) {
        writeSome();
        unsentChanged();
        return;
    }
    writeInProgress_ = false;
    writing_.clear();
    writtenOfWriting_ = 0;
    if (error) {
        writeFailed(error);
        return;
    }
    if (state_ != State::open) {
        return;
    }
    flush();
    if (!writeInProgress_) {
        sendTimer_.reset();
    }
    unsentChanged();
}

void Connection::watchSendDeadline() {
    if (!sendClock_ || sendTimer_) {
        return;
    }
    lastSendProgress_ = sendClock_->now();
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
        const double idle = self->sendClock_->now().secondsSince(self->lastSendProgress_);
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
    // A peer that hung up may have answered first (a server that refused
    // us did): its bytes are still to be read, and their end closes. A
    // connection that was never started reads nothing, so it closes now.
    const bool reading = handlers_ != nullptr;
    if (reading && (error == asio::error::broken_pipe || error == asio::error::connection_reset)) {
        writeError_ = error.message();
        outgoing_.clear();
        sendTimer_.reset();
        // A connection that stopped reading to wait for the peer reads on.
        unsentChanged();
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
    keepAlive_.reset();
    asio::error_code ignored;
    if (socket_) {
        socket_->shutdown(Socket::shutdown_both, ignored);
        socket_->close(ignored);
    }
    // Closing the socket ended its read: the buffer is nobody's now.
    frameReader_.release();
    outgoing_.clear();
    if (auto budget = std::move(budget_)) {
        if (budgeted_ > 0) {
            budget(Held::arrivingFrames, -static_cast<std::ptrdiff_t>(budgeted_));
        }
        if (budgetedUnsent_ > 0) {
            budget(Held::unsentBytes, -static_cast<std::ptrdiff_t>(budgetedUnsent_));
        }
    }
    budget_ = nullptr;
    budgeted_ = 0;
    budgetedUnsent_ = 0;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, completion] : pending) {
        completion(SendResult{std::nullopt, reason}, Delivery::failed);
    }
    // Handlers often hold the connection; dropping them breaks the cycle.
    auto handlers = std::move(handlers_);
    handlers_.reset();
    if (handlers && handlers->onClose) {
        handlers->onClose(reason);
    }
}

} // namespace tallowick
