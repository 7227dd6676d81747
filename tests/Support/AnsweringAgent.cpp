#include "Support/AnsweringAgent.hpp"

#include "Support/Polling.hpp"
#include "Support/RawConnection.hpp"

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

namespace tallowick::test {

namespace {

// The bound passed to every send this agent makes: the hello and each reply.
constexpr auto sendLimit = std::chrono::seconds(30);

// Every reply in serve is encoded through here, so all of them take the same form.
std::string agentReply(const AgentResponse& response)
{
    return XPCCodec::encode(response);
}

} // namespace

std::string typedText(std::size_t bytes)
{
    const std::string line = "A line with \"quotes\", a tab\tand accents: \xC3\xA9\xC3\xA8.\n";
    std::string text;
    text.reserve(bytes);
    // Using <= keeps text.size() at or below `bytes`, so the subtraction in the padding step never
    // wraps.
    while (text.size() + line.size() <= bytes)
        text += line;
    text.append(bytes - text.size(), 'x');
    return text;
}

// Echoes the run's and dialog's ids with the dismissed outcome and exit code. It never returns
// none, so every presented run is answered.
AnsweringAgent::Answer AnsweringAgent::dismissing()
{
    return [](const PresentRequest& present) -> std::optional<RunResult> {
        RunResult result;
        result.runID = present.run.id;
        result.dialogID = present.run.dialog.id;
        result.outcome = RunOutcome::dismissed;
        result.exitCode = rawValue(ExitCode::dismissed);
        return result;
    };
}

// `typed` is moved into the closure. Each field of the dialog gets typed(present, field) under its
// own id, and the reply is the "ok" button.
AnsweringAgent::Answer AnsweringAgent::fillingEveryField(Typing typed)
{
    return [typed = std::move(typed)](const PresentRequest& present) -> std::optional<RunResult> {
        RunResult result;
        result.runID = present.run.id;
        result.dialogID = present.run.dialog.id;
        result.outcome = RunOutcome::button;
        result.button = "ok";
        for (const Field& field : present.run.dialog.fields)
            result.fields[field.id] = typed(present, field);
        return result;
    };
}

// The thread starts in the body, after every member before thread_ is initialized, so run() sees
// answer_, state_ and running_ ready.
AnsweringAgent::AnsweringAgent(std::filesystem::path socket, unsigned uid, Answer answer)
    : answer_(std::move(answer))
{
    thread_ = std::thread([this, socket = std::move(socket), uid] { run(socket, uid); });
}

// end() records the final state and its reason together under the lock, so the test's thread reads
// a matching pair.
void AnsweringAgent::run(std::filesystem::path socket, unsigned uid)
{
    auto end = [&](State state, std::string why) {
        const std::lock_guard lock(mutex_);
        state_ = state;
        trouble_ = std::move(why);
    };
    // A failed connect ends at once, and waitUntilAcknowledged then returns false without waiting
    // out its limit.
    std::optional<RawConnection> connection = RawConnection::open(socket, uid);
    if (!connection)
        return end(State::ended, "could not connect");
    // The daemon may ask the agent before it answers the hello (a pass
    // that the registration starts): it is answered at once, as the real
    // agent does.
    auto serve = [&](const Frame& frame) {
        // A payload that fails to decode leaves request empty and is answered with an error, not
        // thrown.
        std::optional<AgentRequest> request;
        try {
            request = XPCCodec::decode<AgentRequest>(frame.payload);
        } catch (const std::exception&) {
        }
        // The default reply for any other kind of request (ping, dismiss) is Ok.
        std::string reply = agentReply(AgentResponse(AgentResponse::Ok{}));
        if (!request) {
            reply = agentReply(AgentResponse(AgentResponse::Error{"bad request"}));
        } else if (request->as<AgentRequest::ReadinessQuestion>()) {
            reply = agentReply(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
        } else if (const auto* present = request->as<AgentRequest::Present>()) {
            {
                const std::lock_guard lock(mutex_);
                // Recorded before answer_ runs, so presented() counts a run even when its answer
                // is withheld.
                presented_.push_back(present->request.run.id);
            }
            const std::optional<RunResult> result = answer_(present->request);
            // No reply at all is sent, so the daemon's request stays open.
            if (!result)
                return;
            reply = agentReply(AgentResponse(AgentResponse::Result{*result}));
        }
        // The reply carries the request frame's id, which is how the daemon matches it to its
        // request.
        connection->send(encodeFrame(FrameKind::reply, frame.id, reply), sendLimit);
    };
    AgentHello hello;
    hello.session = SessionKind::aqua;
    hello.uid = uid;
    // helloID picks the hello's response out of the frames that arrive.
    const std::uint64_t helloID = connection->sendRequest(DaemonRequest(DaemonRequest::Hello{hello}), sendLimit);
    std::optional<DaemonResponse> ack;
    // Waits in 100 ms slices so close() is noticed within about one slice, with serve answering
    // requests that come before the acknowledgement.
    while (running_ && !ack && !connection->ended())
        ack = connection->response(helloID, std::chrono::milliseconds(100), serve);
    if (!ack)
        return end(State::ended, "no answer to its hello");
    // Any response other than an acknowledgement is a refusal, and its encoding becomes trouble().
    if (!ack->as<DaemonResponse::HelloAcknowledged>())
        return end(State::refused, XPCCodec::encode(*ack));
    end(State::acknowledged, {});

    // Frames that are not requests are read and dropped.
    while (running_ && !connection->ended()) {
        const std::optional<Frame> frame = connection->readFrame(std::chrono::milliseconds(100));
        if (frame && frame->kind == FrameKind::request)
            serve(*frame);
    }
    // When the loop ends through close(), the state stays acknowledged and trouble stays empty.
    if (connection->ended())
        end(State::ended, "the daemon ended the connection");
}

// Returns as soon as the state leaves connecting, so a refusal returns false at once. On timeout
// only trouble_ is set: a late acknowledgement can still make a later call succeed.
bool AnsweringAgent::waitUntilAcknowledged(std::chrono::milliseconds limit)
{
    waitUntil(
        [&] {
            const std::lock_guard lock(mutex_);
            return state_ != State::connecting;
        },
        limit);
    const std::lock_guard lock(mutex_);
    if (state_ == State::connecting)
        trouble_ = "its hello was not answered in time";
    return state_ == State::acknowledged;
}

std::string AnsweringAgent::trouble() const
{
    const std::lock_guard lock(mutex_);
    return trouble_;
}

// The count of runs presented so far, duplicates included.
int AnsweringAgent::presented() const
{
    const std::lock_guard lock(mutex_);
    return static_cast<int>(presented_.size());
}

std::vector<std::string> AnsweringAgent::presentedRunIDs() const
{
    const std::lock_guard lock(mutex_);
    return presented_;
}

// The thread notices the cleared flag after its current serve returns, within one 100 ms read. The
// destructor calls this too; a second call finds the thread not joinable and does nothing.
void AnsweringAgent::close()
{
    running_ = false;
    if (thread_.joinable())
        thread_.join();
}

} // namespace tallowick::test
