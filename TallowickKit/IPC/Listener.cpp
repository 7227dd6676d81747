#include "TallowickKit/IPC/Listener.hpp"

#include "TallowickKit/System/UniqueFd.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <deque>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tallowick {

struct Listener::State {
    explicit State(asio::any_io_executor executor)
        : ioExecutor(executor), strand(asio::make_strand(executor)), acceptor(strand) {}

    // Accepted sockets run on the plain executor, each connection on its own
    // strand, not on the listener's.
    asio::any_io_executor ioExecutor;
    asio::strand<asio::any_io_executor> strand;
    asio::local::stream_protocol::acceptor acceptor;
    ListenerOptions options;
    std::function<void(std::shared_ptr<Connection>)> onConnection;
    std::function<void(const std::string&)> onRefused;
    bool stopped = false;
    // Set while accepting pauses for descriptors; logged once per shortage.
    bool outOfDescriptors = false;

    Log& logger() const { return options.log ? *options.log : Log::shared(); }
    const Clock& clock() const { return options.clock ? *options.clock : SystemClock::shared(); }
};

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& why) {
    throw ListenerError("Cannot listen on ", path.string() + ": " + why);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener::State> state);

} // namespace

Listener::Listener(asio::any_io_executor executor, std::filesystem::path socketPath, ListenerOptions options)
    : path_(std::move(socketPath)), state_(std::make_shared<State>(executor)) {
    state_->options = std::move(options);
    if (path_.native().size() >= sizeof(sockaddr_un::sun_path)) {
        fail(path_, std::strerror(ENAMETOOLONG));
    }
    if (const int inherited = state_->options.inheritedDescriptor; inherited >= 0) {
        asio::error_code error;
        state_->acceptor.assign(asio::local::stream_protocol(), inherited, error);
        if (error) {
            ::close(inherited);
            fail(path_, error.message());
        }
        ::fcntl(inherited, F_SETFD, FD_CLOEXEC);
        return;
    }
    // Whoever holds the lock owns the socket path, so removing a leftover
    // socket file can never cut off a live server.
    const std::filesystem::path lockPath = path_.native() + ".lock";
    lockDescriptor_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockDescriptor_ < 0) {
        fail(path_, std::string("cannot open the lock file: ") + std::strerror(errno));
    }
    if (::flock(lockDescriptor_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(lockDescriptor_);
        lockDescriptor_ = -1;
        fail(path_, error == EWOULDBLOCK ? std::string("another server is listening")
                                         : std::string("cannot lock: ") + std::strerror(error));
    }
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            ::close(lockDescriptor_);
            lockDescriptor_ = -1;
            fail(path_, "a file that is not a socket is in the way");
        }
        ::unlink(path_.c_str());
    }
    try {
        auto& acceptor = state_->acceptor;
        acceptor.open(asio::local::stream_protocol());
        acceptor.bind(asio::local::stream_protocol::endpoint(path_.native()));
        acceptor.listen(Listener::backlog);
    } catch (const std::system_error& error) {
        ::close(lockDescriptor_);
        lockDescriptor_ = -1;
        fail(path_, error.code().message());
    }
    ::fcntl(state_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (::chmod(path_.c_str(), state_->options.socketMode) != 0) {
        const int error = errno;
        ::unlink(path_.c_str());
        ::close(lockDescriptor_);
        lockDescriptor_ = -1;
        fail(path_, std::string("cannot set its mode: ") + std::strerror(error));
    }
}

Listener::~Listener() {
    stop();
    if (lockDescriptor_ >= 0) {
        ::close(lockDescriptor_);
    }
}

void Listener::start(std::function<void(std::shared_ptr<Connection>)> onConnection,
                     std::function<void(const std::string&)> onRefused) {
    asio::dispatch(state_->strand, [state = state_, onConnection = std::move(onConnection),
                                    onRefused = std::move(onRefused)]() mutable {
        if (state->stopped) {
            return;
        }
        state->onConnection = std::move(onConnection);
        state->onRefused = std::move(onRefused);
        asio::co_spawn(state->strand, acceptLoop(state), [state](std::exception_ptr failure) {
            if (!failure) {
                return;
            }
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                state->logger().log(LogLevel::error, LogCategory::xpc, std::string("Accepting stopped: ") + error.what());
            } catch (...) {
                state->logger().log(LogLevel::error, LogCategory::xpc, "Accepting stopped");
            }
        });
    });
}

void Listener::stop() {
    if (!state_) {
        return;
    }
    asio::dispatch(state_->strand, [state = state_] {
        state->stopped = true;
        asio::error_code ignored;
        state->acceptor.close(ignored);
        state->onConnection = nullptr;
        state->onRefused = nullptr;
    });
    // Only the holder of the lock removes the file; a failed constructor
    // never gets here.
    if (lockDescriptor_ >= 0) {
        ::unlink(path_.c_str());
    }
}

namespace {

// An accepted connection and its peer as the kernel recorded it: a bare
// descriptor until it is handed on, so that one waiting costs the event
// loop nothing.
struct Accepted {
    UniqueFd descriptor;
    std::optional<PeerCredentials> peer;
};

// Checks an accepted connection's peer and hands the connection on, or
// turns it away.
void hand(Listener::State& state, Accepted accepted) {
    std::optional<std::string> refusal;
    if (!accepted.peer) {
        refusal = "peer without credentials";
    } else if (state.options.trustedPrograms) {
        refusal = state.options.trustedPrograms->refusal(accepted.peer->pid);
    }
    if (refusal) {
        accepted.descriptor.reset();
        if (state.onRefused) {
            state.onRefused(*refusal);
        }
        return;
    }
    if (!state.onConnection) {
        return;
    }
    asio::local::stream_protocol::socket socket(state.ioExecutor);
    asio::error_code error;
    socket.assign(asio::local::stream_protocol(), accepted.descriptor.get(), error);
    if (error) {
        return;
    }
    accepted.descriptor.release();
    state.onConnection(Connection::adopt(std::move(socket), accepted.peer));
}

// Root's connections (and the server's own user's) go first: they are
// handed on as soon as they are accepted; everybody else's wait in line.
void take(Listener::State& state, UniqueFd descriptor, std::deque<Accepted>& waiting) {
    Accepted accepted{std::move(descriptor), std::nullopt};
    accepted.peer = peerCredentials(accepted.descriptor.get());
    if (accepted.peer && (accepted.peer->uid == 0 || accepted.peer->uid == ::geteuid())) {
        hand(state, std::move(accepted));
    } else {
        waiting.push_back(std::move(accepted));
    }
}

// Takes what the backlog holds, up to a bound a turn and while the line of
// those waiting to be handed on has room. The backlog is short, so a
// privileged caller behind a crowd is found within a turn or two: the
// crowd's later connects wait in the kernel, not in the backlog ahead of
// it. Taking one costs two system calls and no work of the event loop.
void drainBacklog(Listener::State& state, std::deque<Accepted>& waiting) {
    for (std::size_t taken = 0;
         taken < Listener::mostTakenPerTurn && waiting.size() < Listener::mostWaiting && !state.stopped;) {
        UniqueFd next(::accept4(state.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (next) {
            take(state, std::move(next), waiting);
            ++taken;
        } else if (errno != EINTR && errno != ECONNABORTED) {
            // Drained, or out of descriptors: the next turn tries again
            // (and, once nothing waits, the pause below).
            return;
        }
    }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener::State> state) {
    // Accepted connections not yet handed on. The backlog is taken into it
    // on every turn, so a privileged caller never waits behind a crowd of
    // connections that the server takes in turn; the others are handed on
    // a batch per turn of the loop.
    std::deque<Accepted> waiting;
    while (!state->stopped) {
        if (waiting.empty()) {
            auto [error, socket] =
                co_await state->acceptor.async_accept(state->ioExecutor, asio::experimental::as_tuple(asio::use_awaitable));
            if (state->stopped) {
                co_return;
            }
            if (error) {
                // Running out of descriptors must not end the service, nor spin
                // a core while it lasts: pause briefly and say so once.
                if (error == asio::error::no_descriptors || error.value() == ENFILE ||
                    error == asio::error::no_buffer_space || error == asio::error::no_memory) {
                    if (!state->outOfDescriptors) {
                        state->outOfDescriptors = true;
                        state->logger().log(LogLevel::error, LogCategory::xpc,
                                            "Cannot accept connections: " + error.message() + "; retrying");
                    }
                    co_await state->clock().sleep(Listener::descriptorBackoffSeconds);
                    continue;
                }
                if (error == asio::error::connection_aborted) {
                    continue;
                }
                // Nobody is let in any more: that is said, never left to
                // look like a daemon that is gone.
                state->logger().log(LogLevel::error, LogCategory::xpc, "Accepting stopped: " + error.message());
                co_return;
            }
            state->outOfDescriptors = false;
            ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
            take(*state, UniqueFd(socket.release()), waiting);
        } else {
            // Others' turn on the loop first.
            co_await asio::post(state->strand, asio::use_awaitable);
            if (state->stopped) {
                co_return;
            }
        }
        drainBacklog(*state, waiting);
        for (std::size_t handed = 0; handed < Listener::acceptBatch && !waiting.empty() && !state->stopped; ++handed) {
            Accepted next = std::move(waiting.front());
            waiting.pop_front();
            hand(*state, std::move(next));
        }
    }
}

} // namespace

} // namespace tallowick
