#pragma once

// One end of a local stream socket that carries requests and replies in both
// directions (framing: Frame.hpp). Many requests may be in flight at once and
// replies may come in any order; every request ends exactly once, with the
// peer's reply or with the error that closed the connection.
//
// All state lives on the connection's strand; the public functions may be
// called from any thread. A connection stays alive while its socket is open
// (its reader holds it), so it must be closed explicitly or by the peer.

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/PeerCredentials.hpp"
#include "TallowickKit/Model/Clock.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tallowick {

class Connection;

// What the owner of a connection holds for one frame until it is done with:
// a request's until its reply has been written to the peer, or dropped with
// the connection; a reply's until the one who sent the request lets the
// result go. Dropping the last reference gives it back (a charge against a
// budget, say).
using Keepsake = std::shared_ptr<void>;

// How one request ended: the peer's reply payload, or the reason none came
// ("Connection closed", or the system's text for the socket error), and
// what the owner holds for the reply while it is read.
struct SendResult {
    std::optional<std::string> reply;
    std::string error;
    Keepsake keepsake;
    // No reply, yet the connection goes on: the peer's reply was larger
    // than the answer awaited (AwaitedAnswer), and was passed over unread.
    bool refused = false;
};

// A reply this end awaits as an answer while `keeper` lives: its owner is
// told so when it comes (IncomingFrame::answer), and of the peer's requests
// before it (so that none of them holds it up). One whose payload is
// longer than `largestPayload` is no such answer: it is passed over as it
// arrives, never held, and its request ends refused.
struct AwaitedAnswer {
    std::weak_ptr<const void> keeper;
    std::size_t largestPayload = std::numeric_limits<std::size_t>::max();
};

// A payload sent by reference: one answer built once for many peers (a
// status list asked for by several clients at once) is queued to each
// without being copied.
using SharedPayload = std::shared_ptr<const std::string>;

// The answer slot of one incoming request. A Reply that is destroyed without
// an answer sends the connection's lost-reply payload, so that a peer never
// waits for ever on a reply that nobody will give. Later sends do nothing.
class Reply {
public:
    Reply() = default;
    Reply(std::weak_ptr<Connection> connection, std::uint64_t id, Keepsake keepsake = nullptr);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void send(std::string payload);
    void send(SharedPayload payload);
    // Sends it with `alsoKept` held beside the keepsake until it is
    // written (or dropped).
    void send(std::string payload, Keepsake alsoKept);
    bool pending() const { return pending_; }
    // What the owner gave the connection for this request when it took it;
    // it goes out with the reply and is dropped once the reply is written.
    const Keepsake& keepsake() const { return keepsake_; }

private:
    void abandon();

    std::weak_ptr<Connection> connection_;
    std::uint64_t id_ = 0;
    bool pending_ = false;
    Keepsake keepsake_;
};

// A frame that has begun to arrive, as its owner is asked about it before
// more of it is read (ConnectionHandlers::admitFrame).
struct IncomingFrame {
    FrameKind kind = FrameKind::request;
    std::uint64_t id = 0;
    std::size_t payloadBytes = 0;
    // The payload, when the frame has arrived whole by the time it is asked
    // about: a frame of up to FrameReader::keptCapacity bytes is asked about
    // once it is whole, a larger one once its header is in.
    std::optional<std::string_view> payload;
    // A reply: to a request this end sent awaiting an answer (send with a
    // keeper that still lives). A request: such an answer is awaited on
    // the connection now, behind it.
    bool answer = false;
};

// What the owner says of an incoming frame.
struct FrameVerdict {
    enum class Kind {
        // Read it: `keepsake` rides with it (a request's Reply, a reply's
        // SendResult).
        take,
        // Not yet: the connection reads nothing more until resume(), then
        // asks again.
        wait,
        // Pass over it, its bytes dropped as they come, never held; a
        // request is answered with `answer` at once, counted as a request
        // in flight until that is written.
        skip,
    };
    Kind kind = Kind::take;
    Keepsake keepsake;
    std::string answer;

    static FrameVerdict take(Keepsake keepsake) { return {Kind::take, std::move(keepsake), {}}; }
    static FrameVerdict wait() { return {Kind::wait, nullptr, {}}; }
    static FrameVerdict skip(std::string answer) { return {Kind::skip, nullptr, std::move(answer)}; }
};

// What a connection reports to its owner. All run on the connection's strand.
struct ConnectionHandlers {
    // An incoming request. Without a handler every request gets the
    // lost-reply payload.
    std::function<void(std::string payload, Reply reply)> onRequest;
    // The connection ended; called once, after every pending send has failed.
    std::function<void(const std::string& reason)> onClose;
    // Asked, when set, about each incoming frame before any of it beyond
    // FrameReader::keptCapacity is read (the memory of the connection's
    // place): whether it is read, what is held for it while it is, or why
    // not. Without it every frame is read. A reply to no request of this
    // end's is passed over without asking.
    std::function<FrameVerdict(const IncomingFrame& frame)> admitFrame;
};

struct ConnectOptions {
    // When set, the server must run as this user, or the connection fails
    // before anything is sent.
    std::optional<uid_t> requiredServerUID;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Socket = asio::local::stream_protocol::socket;

    // The reply a lost Reply sends unless the owner sets another: the
    // daemon's internal error.
    static constexpr const char* defaultLostReply = R"({"error":{"code":1,"message":"internal error"}})";

    // A socket that is already connected (accepted, or one of a pair).
    static std::shared_ptr<Connection> adopt(Socket socket, std::optional<PeerCredentials> peer);

    // Starts connecting to the socket at `path`. Nothing fails here: sends
    // made before the connection is up wait for it, and a failed connection
    // fails them, and every later send, with its reason. A local connect
    // nearly always succeeds or fails at once, so it is tried here; only a
    // listener whose backlog is full leaves it to the event loop.
    static std::shared_ptr<Connection> connect(asio::any_io_executor executor, std::string path,
                                               ConnectOptions options = {});
    // A socket that this end has connected itself (a connect made on a
    // thread of the caller's choosing, whose user the kernel records):
    // served as connect's connection is.
    static std::shared_ptr<Connection> connected(Socket socket, ConnectOptions options = {});

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Begins reading (and, for a connecting end, connecting). Call once,
    // after the owner has stored the connection.
    void start(ConnectionHandlers handlers);

    // Why connect()'s attempt failed at once (no listener, say), if it did:
    // such a connection never comes up, and start() closes it with this
    // reason. Set only by connect(), so the caller may read it right after.
    const std::optional<std::string>& connectFailure() const { return connectFailure_; }

    // Sends one request; completes with SendResult on the executor associated
    // with the token (for use_awaitable: the calling coroutine's). A reply
    // completes it at once when that executor is the one running the reader
    // (no extra turn of the loop); a failure always completes it later.
    //     SendResult r = co_await connection->send(payload, asio::use_awaitable);
    template <typename CompletionToken>
    auto send(std::string payload, CompletionToken&& token);
    // The same, with what the owner holds for the request until it has
    // been written to the peer (a charge for its bytes, say).
    template <typename CompletionToken>
    auto send(std::string payload, Keepsake keepsake, CompletionToken&& token);
    // The same, awaiting an answer (AwaitedAnswer).
    template <typename CompletionToken>
    auto send(std::string payload, Keepsake keepsake, AwaitedAnswer answer, CompletionToken&& token);

    // Sets the payload that an unanswered Reply sends (an agent answers in
    // its own message shape).
    void setLostReplyPayload(std::string payload);

    // A frame must arrive whole within `seconds` of its first byte, or the
    // connection closes (onClose gets frameOverdueReason), after `onOverdue`
    // has been told: a peer cannot hold buffers by stalling halfway.
    // Waiting between frames is not limited. Call before start(); `clock`
    // must outlive the connection. `onOverdue` runs on the strand.
    void setFrameDeadline(const Clock& clock, double seconds, std::function<void()> onOverdue = {});

    // Holds a peer to what it reads: no more of its requests are taken while
    // `requestsInFlight` of them have no reply written to it yet, or more
    // than `unsentBytes` wait to be sent, and taking goes on once the peer
    // has read enough. Nothing is dropped: the peer's further requests wait
    // in its socket (and then in its own process), and a request that waits
    // long, for a dialog's answer say, keeps its connection. A reply of any
    // size is queued whole; the bound only stops more requests being
    // started. Call before start().
    struct RequestLimits {
        std::size_t requestsInFlight = std::numeric_limits<std::size_t>::max();
        std::size_t unsentBytes = std::numeric_limits<std::size_t>::max();
    };
    void limitRequests(RequestLimits limits);

    // While bytes wait to be sent, the peer must take some within `seconds`
    // (on the clock's monotonic seconds, which setting the date does not
    // move) or the connection closes (onClose gets sendOverdueReason), after
    // `onOverdue` has been told: a peer that never reads cannot hold its
    // replies here for ever. A peer that has been sent everything may wait
    // as long as it likes. Call before start(); `clock` must outlive the
    // connection. `onOverdue` runs on the strand.
    void setSendDeadline(const Clock& clock, double seconds, std::function<void()> onOverdue = {});

    // A frame that admitFrame keeps waiting must be taken within `seconds`
    // (on the clock's monotonic seconds), or the peer is sent `refusal()` as
    // the answer to every request and the connection closes: nobody waits
    // for ever on memory that does not come back. Call before start();
    // `clock` must outlive the connection; `refusal` runs on the strand.
    void setAdmissionDeadline(const Clock& clock, double seconds, std::function<std::string()> refusal);

    // Reading goes on where it stopped for admitFrame, which is asked again
    // (nothing happens when it did not stop for it). Any thread.
    void resume();

    // Turns the connection away: `payload` goes out as the answer to every
    // request the peer has sent or will send on it (a reply with id 0,
    // which no request carries), then the connection closes. Used instead
    // of start() by a server that will not serve this peer, or later by
    // one that ends it; a connection still sending a frame cannot fit the
    // answer in and just closes.
    void refuse(std::string payload);

    // Ends the connection; pending sends fail with "Connection closed".
    void close();

    // Why a connection closed when its frame deadline passed.
    static constexpr const char* frameOverdueReason = "frame not complete in time";
    // Why a connection closed when its peer read nothing for too long.
    static constexpr const char* sendOverdueReason = "replies not read in time";
    // Why a served connection closed when its peer was found gone (it hung
    // up, or takes no more bytes) while it was not being read.
    static constexpr const char* peerGoneReason = "the peer has gone";

    // What the connection holds now, for checks: requests taken or passed
    // over whose replies are not written, bytes waiting to be sent, the
    // reader's buffer, the whole size of the frame the owner admitted and
    // that is still arriving (0: none), and bytes of a frame passed over
    // still to come. Call on the connection's strand.
    struct Figures {
        std::size_t requestsInFlight = 0;
        std::size_t unsentBytes = 0;
        std::size_t bufferBytes = 0;
        std::size_t admittedFrameBytes = 0;
        std::size_t passingOver = 0;
    };
    Figures figures() const;

    // The peer's credentials as the kernel recorded them; fixed before
    // start() for adopted sockets.
    const std::optional<PeerCredentials>& peer() const { return peer_; }

    asio::strand<asio::any_io_executor> executor() const { return strand_; }

private:
    friend class Reply;
    // How a completion reaches its caller: at once when a reply arrives,
    // later (posted) otherwise, since it may arise inside the caller's call.
    enum class Delivery { replyArrived, failed };
    using Completion = std::function<void(SendResult, Delivery)>;
    enum class State { connecting, open, closed };
    // Why reading stopped, if it did.
    enum class Pause { none, answersOwed, admission };

    // One frame waiting to be written: its header (and a payload of its
    // own), or a payload sent by reference after the header.
    struct OutgoingFrame {
        std::string bytes;
        SharedPayload shared;
        Keepsake keepsake;
        // A reply: its request stops counting once it is written.
        bool answersRequest = false;
        std::size_t size() const { return bytes.size() + (shared ? shared->size() : 0); }
    };

    Connection(Socket socket, State state);
    explicit Connection(asio::any_io_executor executor);
    // The end that connects: a reply may be larger than what it sends, and
    // a frame numbered 0 is the server's refusal.
    static std::shared_ptr<Connection> connectingEnd(asio::any_io_executor executor, ConnectOptions options);

    void startRequest(std::string payload, Completion completion, Keepsake keepsake,
                      std::optional<AwaitedAnswer> answer);
    template <typename CompletionToken>
    auto sendWith(std::string payload, Keepsake keepsake, std::optional<AwaitedAnswer> answer,
                  CompletionToken&& token);
    // Whether an answer is awaited (keepers let go are forgotten).
    bool awaitsAnswer();
    // Neither a payload nor a shared one: the request's Reply was lost.
    void sendReply(std::uint64_t id, std::optional<std::string> payload, SharedPayload shared, Keepsake keepsake);
    void queueFrame(FrameKind kind, std::uint64_t id, std::string payload, SharedPayload shared, Keepsake keepsake);
    void connectAtOnce();
    void startConnecting();
    static asio::awaitable<void> waitForRoomInBacklog(std::shared_ptr<Connection> self);
    void readMore();
    void onRead(asio::error_code error, std::size_t count);
    void takeFrames();
    // Takes, admits or passes over the frame at the front; false when it
    // cannot go on now (`stopped` says why, if a reason other than a lack
    // of bytes).
    bool takeOne(Pause& stopped, bool& frameCompleted);
    bool mustWait() const;
    void pause(Pause why);
    bool peerHasGone();
    // While reading is paused, notices a peer that hangs up.
    void watchForHangUp();
    void watchAdmission(bool waiting);
    void readOnIfAllowed();
    void onFrame(Frame frame, Keepsake keepsake);
    void watchFrameDeadline(bool frameCompleted);
    bool finishConnecting();
    void makeNonBlocking();
    void flush();
    // Up to a few dozen frames from the front of the queue, the first from
    // where its writing stopped.
    std::vector<asio::const_buffer> pendingBuffers() const;
    // `count` bytes from the front of the queue were written.
    void written(std::size_t count);
    void writeSome();
    void onWritten(asio::error_code error, std::size_t count);
    void watchSendDeadline();
    void armSendTimer(double seconds);
    void writeFailed(const asio::error_code& error);
    void closeWith(const std::string& reason);

    asio::strand<asio::any_io_executor> strand_;
    // Empty only while connecting: a connection that fails at once never
    // needs one (the first socket of an event loop sets up its reactor).
    std::optional<Socket> socket_;
    State state_ = State::open;
    std::string path_;
    // Set for the end that connected: only a server may refuse its peer.
    bool connectingEnd_ = false;
    ConnectOptions connectOptions_;
    // Why the connect made at creation failed; reported once started.
    std::optional<std::string> connectFailure_;
    std::optional<PeerCredentials> peer_;
    // Shared so that a handler may close the connection while it runs.
    std::shared_ptr<ConnectionHandlers> handlers_;
    std::string lostReply_ = defaultLostReply;
    std::string closeReason_;
    std::uint64_t nextID_ = 1;
    std::unordered_map<std::uint64_t, Completion> pending_;
    // Of those, the ones that await an answer, while their keeper lives.
    std::unordered_map<std::uint64_t, AwaitedAnswer> answerKeepers_;
    // Frames to write, oldest first; the first of them is written from
    // writtenOfFront_ on. unsentBytes_ is what they hold, less that.
    std::deque<OutgoingFrame> outgoing_;
    std::size_t writtenOfFront_ = 0;
    std::size_t unsentBytes_ = 0;
    bool writeInProgress_ = false;
    // Why the peer takes no more bytes, once it does not (on a connecting
    // end): what it sent before (replies, a refusal) is still read, and the
    // end of that reading ends the connection.
    std::optional<std::string> writeError_;
    bool directWrites_ = false;
    bool directWriteAllowed_ = true;
    // The server's refusal, once received: the answer to every request.
    std::optional<std::string> refusal_;
    FrameReader frameReader_;
    // Whether the frame at the front has been admitted, and what the owner
    // holds for it meanwhile.
    bool admitted_ = false;
    Keepsake admittedKeepsake_;
    // Whether an answer was awaited when the owner last kept a frame
    // waiting: once one is, it is asked again.
    bool waitedBesideAnswer_ = false;
    const Clock* frameClock_ = nullptr;
    double frameDeadlineSeconds_ = 0;
    std::function<void()> onFrameOverdue_;
    std::unique_ptr<ClockTimer> frameTimer_;
    RequestLimits requestLimits_;
    // Requests taken or passed over whose replies have not been written yet.
    std::size_t requestsInFlight_ = 0;
    bool watchingForHangUp_ = false;
    const Clock* admissionClock_ = nullptr;
    double admissionDeadlineSeconds_ = 0;
    std::function<std::string()> admissionRefusal_;
    std::unique_ptr<ClockTimer> admissionTimer_;
    bool readInProgress_ = false;
    Pause paused_ = Pause::none;
    // The connection itself while it does not read: nothing else need hold
    // it then (a pending read or write does otherwise).
    std::shared_ptr<Connection> keepAlive_;
    // Set while frames are being taken, so a reply sent from inside a
    // request's handler does not start taking them a second time.
    bool takingFrames_ = false;
    const Clock* sendClock_ = nullptr;
    double sendDeadlineSeconds_ = 0;
    std::function<void()> onSendOverdue_;
    std::unique_ptr<ClockTimer> sendTimer_;
    // When the peer last took bytes (or bytes began to wait), in the send
    // clock's monotonic seconds.
    double lastSendProgress_ = 0;
};

template <typename CompletionToken>
auto Connection::send(std::string payload, CompletionToken&& token) {
    return send(std::move(payload), Keepsake(), std::forward<CompletionToken>(token));
}

template <typename CompletionToken>
auto Connection::send(std::string payload, Keepsake keepsake, CompletionToken&& token) {
    return sendWith(std::move(payload), std::move(keepsake), std::nullopt, std::forward<CompletionToken>(token));
}

template <typename CompletionToken>
auto Connection::send(std::string payload, Keepsake keepsake, AwaitedAnswer answer, CompletionToken&& token) {
    return sendWith(std::move(payload), std::move(keepsake), std::optional(std::move(answer)),
                    std::forward<CompletionToken>(token));
}

template <typename CompletionToken>
auto Connection::sendWith(std::string payload, Keepsake keepsake, std::optional<AwaitedAnswer> answer,
                          CompletionToken&& token) {
    auto initiation = [answer = std::move(answer)](auto handler, std::shared_ptr<Connection> self,
                                                               std::string payload, Keepsake keepsake) {
        auto executor = asio::get_associated_executor(handler, self->executor());
        // Keep the caller's executor busy while the reply is outstanding, in
        // case nothing else of the caller's runs there meanwhile.
        auto tracked = asio::prefer(executor, asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        self->startRequest(std::move(payload), [shared, tracked](SendResult result, Delivery delivery) mutable {
            auto complete = [shared, result = std::move(result)]() mutable { std::move (*shared)(std::move(result)); };
            // A reply may go straight to a caller that waits on this very
            // thread; failures are delivered later, since they can arise
            // inside close() or inside the caller's own call.
            if (delivery == Delivery::replyArrived) {
                asio::dispatch(tracked, std::move(complete));
            } else {
                asio::post(tracked, std::move(complete));
            }
        }, std::move(keepsake), answer);
    };
    return asio::async_initiate<CompletionToken, void(SendResult)>(initiation, token, shared_from_this(),
                                                                   std::move(payload), std::move(keepsake));
}

} // namespace tallowick
