#include "TallowickKit/IPC/Connection.hpp"

#include "TallowickKit/IPC/Frame.hpp"

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/write.hpp>

#include "TallowickKit/System/UniqueFd.hpp"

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

void Connection::setReadBudget(std::function<bool(std::ptrdiff_t change)> budget) {
    asio::dispatch(strand_, [self = shared_from_this(), budget = std::move(budget)]() mutable {
        self->readBudget_ = std::move(budget);
    });
}

void Connection::refuse(std::string payload) {
    asio::dispatch(strand_, [self = shared_from_this(), payload = std::move(payload)] {
        if (self->state_ == State::closed) {
            return;
        }
        // One short frame on a fresh socket: a single write takes it without
        // waiting (the socket is non-blocking), and nothing else is owed.
        const std::string frame = encodeFrame(FrameKind::reply, 0, payload);
        asio::error_code ignored;
        if (self->socket_) {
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
    });
}

void Connection::sendReply(std::uint64_t id, std::optional<std::string> payload) {
    asio::dispatch(strand_, [self = shared_from_this(), id, payload = std::move(payload)]() mutable {
        if (self->state_ == State::closed) {
            return;
        }
        // A reply too large to frame still answers: with the lost-reply
        // payload, so the peer is not left waiting.
        const std::string& body =
            payload && payload->size() <= maxFramePayload ? *payload : self->lostReply_;
        appendFrame(self->outgoing_, FrameKind::reply, id, body);
        self->flush();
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
    socket_->async_read_some(asio::buffer(room.data(), room.size()),
                             asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code error,
                                                                                      std::size_t count) {
                                 self->onRead(error, count);
                             }));
}

void Connection::onRead(asio::error_code error, std::size_t count) {
    if (state_ == State::closed) {
        return;
    }
    if (error) {
        closeWith(error != asio::error::eof ? error.message() : writeError_.value_or(connectionClosed));
        return;
    }
    directWriteAllowed_ = true;
    frameReader_.commit(count);
    bool frameCompleted = false;
    while (state_ == State::open) {
        std::optional<Frame> frame = frameReader_.next();
        if (!frame) {
            break;
        }
        frameCompleted = true;
        onFrame(std::move(*frame));
    }
    if (state_ != State::open) {
        return;
    }
    if (frameReader_.fault() != FrameReader::Fault::none) {
        closeWith(std::string(FrameReader::describe(frameReader_.fault())));
        return;
    }
    watchFrameDeadline(frameCompleted);
    readMore();
}

void Connection::onFrame(Frame frame) {
    if (frame.kind == FrameKind::request) {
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
    if (!readBudget_ || capacity == budgeted_) {
        return true;
    }
    // Shared with the owner's other connections: ask before growing, give
    // back what the buffer no longer holds.
    if (capacity > budgeted_) {
        if (!readBudget_(static_cast<std::ptrdiff_t>(capacity - budgeted_))) {
            closeWith(readBudgetReason);
            return false;
        }
    } else {
        readBudget_(-static_cast<std::ptrdiff_t>(budgeted_ - capacity));
    }
    budgeted_ = capacity;
    return true;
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
    if (state_ != State::open || writeInProgress_ || writeError_ || outgoing_.empty()) {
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
    asio::async_write(*socket_, asio::buffer(writing_),
                      asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code error, std::size_t) {
                          self->writeInProgress_ = false;
                          self->writing_.clear();
                          if (error) {
                              self->writeFailed(error);
                              return;
                          }
                          self->flush();
                      }));
}

void Connection::writeFailed(const asio::error_code& error) {
    // A peer that hung up may have answered first (a server that refused
    // us did): its bytes are still to be read, and their end closes. A
    // connection that was never started reads nothing, so it closes now.
    const bool reading = handlers_ != nullptr;
    if (reading && (error == asio::error::broken_pipe || error == asio::error::connection_reset)) {
        writeError_ = error.message();
        outgoing_.clear();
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
    asio::error_code ignored;
    if (socket_) {
        socket_->shutdown(Socket::shutdown_both, ignored);
        socket_->close(ignored);
    }
    // Closing the socket ended its read: the buffer is nobody's now.
    frameReader_.release();
    if (auto budget = std::move(readBudget_); budget && budgeted_ > 0) {
        budget(-static_cast<std::ptrdiff_t>(budgeted_));
    }
    readBudget_ = nullptr;
    budgeted_ = 0;
    outgoing_.clear();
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
