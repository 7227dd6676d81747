#pragma once

// The server end of a service socket. Binding and accepting are separate
// steps: the daemon binds early, so clients that come before it is ready wait
// in the backlog, and accepts once its engine has started.

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/PeerCredentials.hpp"
#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Model/Clock.hpp"
#include "TallowickKit/Model/Error.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/local/stream_protocol.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tallowick {

// The socket cannot be bound (another server holds it, a bad path...).
class ListenerError : public Error {
public:
    using Error::Error;
};

struct ListenerOptions {
    // When set, only these programs may connect (production); when empty any
    // local process may (development mode).
    std::optional<TrustedPrograms> trustedPrograms;
    // Clients of every user connect; access rests on each caller's uid.
    mode_t socketMode = 0666;
    // Times the pause after the process ran out of descriptors;
    // SystemClock::shared() when null. Must outlive the listener.
    const Clock* clock = nullptr;
    // Log::shared() when null. Must outlive the listener.
    Log* log = nullptr;
    // A socket already bound and listening at the path, which the listener
    // takes over (the one systemd's socket unit holds across restarts of
    // the daemon): no lock, no bind, no mode, and its file stays at stop.
    // -1: the listener binds its own.
    int inheritedDescriptor = -1;
};

class Listener {
public:
    // Takes the lock file beside the socket, replaces a stale socket file,
    // binds and listens; or takes over the inherited socket of the options.
    // Throws ListenerError.
    Listener(asio::any_io_executor executor, std::filesystem::path socketPath, ListenerOptions options = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // How long accepting pauses when the process (or the system) has run
    // out of descriptors, instead of spinning while the storm lasts.
    static constexpr double descriptorBackoffSeconds = 0.1;
    // The kernel's line of connects not yet accepted. It is short on
    // purpose: it is one line in the order of the connects, and a
    // privileged caller's connect is found only once those ahead of it are
    // taken. Beyond it connects wait in the kernel, or fail at once when
    // they do not block (the library's client then waits in the kernel).
    static constexpr int backlog = 128;
    // Connections taken from the backlog in one turn of the loop (so it is
    // emptied in one turn, though a crowd refills it as it is taken), and
    // taken ones that may wait to be handed on. Root's connections (and the
    // server's own user's) are handed on as they are taken; the others a
    // batch per turn, in the order they came.
    static constexpr std::size_t mostTakenPerTurn = backlog;
    static constexpr std::size_t mostWaiting = 4096;
    static constexpr std::size_t acceptBatch = 32;

    // Starts accepting. Each accepted peer that passes the program check is
    // handed over as a connection that is not yet started; refused peers are
    // reported with the reason and disconnected.
    void start(std::function<void(std::shared_ptr<Connection>)> onConnection,
               std::function<void(const std::string& reason)> onRefused = {});

    // Stops accepting and removes the socket file. Connections live on.
    void stop();

    const std::filesystem::path& path() const { return path_; }

    // What the accept loop shares with the listener; opaque.
    struct State;

private:
    std::filesystem::path path_;
    std::shared_ptr<State> state_;
    int lockDescriptor_ = -1;
};

} // namespace tallowick
