#pragma once

// The daemon's only door: the listener on the service socket, one handler
// per accepted connection, the decoding of each DaemonRequest, its dispatch
// to the engine and the one DaemonResponse sent back.
//
// Callers are known by the kernel's record of the connection (uid and pid),
// never by what a message says. Each decoded request runs as its own
// coroutine on the engine thread, so requests of one connection are not
// ordered with respect to each other, and a request whose operation waits
// (a show with wait) keeps its reply until the result exists.
//
// An agent registers with hello over the connection it opened; session
// events and relayed log lines are taken only on a connection whose hello
// was acknowledged. A "loginwindow" hello is taken only from root, from a
// process in a logind session of class "greeter", or from a process in no
// session (a service of its user's systemd manager) whose user's graphical
// session is of that class. Sessions come from the connection's pid and
// uid, never from the hello.
//
// No user can take the daemon from the others: each unprivileged user may
// hold a limited number of connections (ConnectionQuota; the next is
// answered with error 20 and closed) and a limited number of bytes in
// frames still arriving (the connection that would pass it is closed), and
// a frame that has begun must arrive whole within frameDeadlineSeconds. A
// connection that merely waits, for a show's result say, is never closed
// for it.

#include "tallowickd/ConnectionQuota.hpp"
#include "tallowickd/Engine.hpp"

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/Listener.hpp"

#include <filesystem>
#include <memory>

namespace tallowick {

class XPCServer {
public:
    // Binds the socket (clients that come early wait in the backlog); does
    // not accept yet. Throws ListenerError.
    XPCServer(std::shared_ptr<Engine> engine, std::filesystem::path socketPath, ListenerOptions options);

    // Starts accepting; called once the engine has started.
    void start();

    // How long a frame may take from its first byte to its last.
    static constexpr double frameDeadlineSeconds = 30;

    const std::filesystem::path& socketPath() const { return listener_.path(); }

    // Gives memory back to the system once connections stop ending for a
    // moment (after a crowd of clients). Used on the engine thread only.
    struct MemoryTrim {
        static constexpr double settleSeconds = 2;
        std::unique_ptr<ClockTimer> timer;
        void connectionEnded(const Engine& engine);
    };

    // Serves one accepted connection (also one end of a socket pair in
    // tests), or refuses it when its user is over the quota.
    static void serve(const std::shared_ptr<Engine>& engine, std::shared_ptr<Connection> connection,
                      std::shared_ptr<MemoryTrim> trim = nullptr, std::shared_ptr<ConnectionQuota> quota = nullptr);

    // The payload of a reply: its encoding, or, when that is larger than
    // `limit` (a frame would not carry it and the caller would get nothing),
    // an error naming the frame's size limit.
    static std::string replyPayload(const DaemonResponse& response, std::size_t limit = maxFramePayload);

    // Whether a caller in this logind session (its process's own, or its
    // user's graphical one for a process in none) may register as the
    // login-window agent: root, or the owner of a "greeter" session.
    static bool mayServeLoginWindow(Caller caller, const std::optional<SeatSession>& session);

private:
    std::shared_ptr<Engine> engine_;
    Listener listener_;
    std::shared_ptr<MemoryTrim> trim_ = std::make_shared<MemoryTrim>();
    std::shared_ptr<ConnectionQuota> quota_ = ConnectionQuota::create();
};

} // namespace tallowick
