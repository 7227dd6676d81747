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
// hold a limited number of connections, a few of them kept for it whatever
// others hold (ConnectionQuota; the next is answered with error 20 and
// closed), and a limited number of bytes in frames still arriving and in
// replies not yet read (the connection that would pass it is closed), and
// a frame that has begun must arrive whole within frameDeadlineSeconds.
// Every connection, root's too, is held to what its peer reads: no more of
// its requests are taken while requestsInFlightPerConnection are under way
// or more than unsentBytesBeforeWaiting wait to be sent, and a peer that
// takes none of its replies for unreadRepliesDeadlineSeconds is cut off. A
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
    // Requests of one connection under way at once: more than a client
    // needs (the tool sends one, an agent a few), few enough that their
    // replies, up to a frame each, stay within a user's budget.
    static constexpr std::size_t requestsInFlightPerConnection = 16;
    // Replies waiting to be sent beyond which a connection's next request
    // waits: the most one read takes, so a client that reads is never
    // slowed, and one that does not holds no more than this and the
    // replies of the requests it has under way.
    static constexpr std::size_t unsentBytesBeforeWaiting = 64 * 1024;
    // How long replies may wait while the peer takes none of them.
    static constexpr double unreadRepliesDeadlineSeconds = 30;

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
