#include "AgentTestSupport.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <QCoreApplication>

#include <future>

namespace tallowick::agenttest {

// --- PumpedLoop

namespace {
// Has no callback to call: startRepeating drops the function it is given, so repeating work never
// fires on a PumpedLoop.
class IdleTimer final : public MainLoop::Timer {};
} // namespace

std::unique_ptr<MainLoop::Timer> PumpedLoop::startRepeating(std::chrono::milliseconds, std::function<void()>) {
    return std::make_unique<IdleTimer>();
}

// The lock is released before notifying, so a woken runUntil can take the lock at once.
void PumpedLoop::post(std::function<void()> task) {
    {
        std::lock_guard guard(lock_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

// Checks `done` before every task and waits at most 5 ms at a time, so a condition changed by
// another thread is seen within about 5 ms even when nothing is posted. When the deadline passes
// with the queue empty it returns done() one last time, so a condition that came true during the
// final wait still counts as success.
bool PumpedLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        // Replies and signals of the desktop's buses arrive as Qt events.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents();
        std::function<void()> task;
        {
            std::unique_lock guard(lock_);
            // Conditions may also change on other threads: look again now
            // and then even when nothing was posted.
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            if (!wake_.wait_until(guard, until, [this] { return !tasks_.empty(); })) {
                if (std::chrono::steady_clock::now() >= deadline)
                    return done();
                continue;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs outside the lock so the task may post more work without deadlocking.
        task();
    }
}

// `done` never holds, so this pumps until `period` is up; the false result is ignored.
void PumpedLoop::runFor(std::chrono::milliseconds period) {
    runUntil([] { return false; }, period);
}

// --- LogRecorder

LogRecorder& LogRecorder::shared() {
    // A function-local static is initialised once, even across threads, so the recorder is added
    // to the log as a sink only on the first call.
    static std::shared_ptr<LogRecorder> recorder = [] {
        auto made = std::make_shared<LogRecorder>();
        Log::shared().addSink(made);
        return made;
    }();
    return *recorder;
}

void LogRecorder::write(const LogEvent& event) {
    std::lock_guard guard(lock_);
    events_.push_back(event);
}

// Returns a copy so the caller can read it while other threads go on writing.
std::vector<LogEvent> LogRecorder::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

bool LogRecorder::contains(const std::string& message) const {
    std::lock_guard guard(lock_);
    for (const LogEvent& event : events_)
        if (event.message == message)
            return true;
    return false;
}

void LogRecorder::clear() {
    std::lock_guard guard(lock_);
    events_.clear();
}

// --- RecordingPresenter

void RecordingPresenter::present(const std::string& runID, RunSource, Dialog dialog, Branding,
                                 std::shared_ptr<DialogActionHandler> handler, Done done) {
    ++presentCalls;
    // A run ID already on screen is replaced, and its earlier `done` is dropped without being
    // called.
    onScreen.insert_or_assign(runID, Shown{runID, std::move(dialog), std::move(handler), std::move(done)});
}

bool RecordingPresenter::finish(const std::string& runID, const DialogOutcome& outcome) {
    auto found = onScreen.find(runID);
    if (found == onScreen.end())
        return false;
    // `done` is moved out and the entry erased before it is called, so a callback that presents or
    // finishes runs sees this run as gone.
    Done done = std::move(found->second.done);
    onScreen.erase(found);
    done(outcome);
    return true;
}

void RecordingPresenter::dismiss(const std::string& runID) {
    dismissed.push_back(runID);
    // The ID is recorded even when the run is not on screen; finish then just returns false.
    finish(runID, DialogOutcome{RunOutcome::cancelled, std::nullopt, {}, std::nullopt});
}

void RecordingPresenter::dismissAll() {
    ++dismissAllCalls;
    // Takes begin() again on each pass because finish erases entries, and runs that a `done`
    // callback presents are cancelled too.
    while (!onScreen.empty())
        finish(onScreen.begin()->first, DialogOutcome{RunOutcome::cancelled, std::nullopt, {}, std::nullopt});
}

// --- FakeProbes

void FakeProbes::displayInhibitors(InhibitorsAnswer done) {
    // While held, the answer waits in heldReadings for the test to call it; otherwise it is
    // answered at once with `inhibitors`.
    if (holdReadings)
        heldReadings.push_back(std::move(done));
    else
        done(inhibitors);
}

std::optional<std::vector<ScreenSize>> FakeProbes::windowSizes(pid_t pid) {
    auto found = windows.find(pid);
    // A pid with no entry gives an empty list, so this never returns nullopt.
    if (found == windows.end())
        return std::vector<ScreenSize>{};
    return found->second;
}

// --- RecordingDesktop

bool RecordingDesktop::openURL(const std::string& url) {
    opened.push_back(url);
    return openAnswer;
}

std::optional<std::string> RecordingDesktop::applicationForID(const std::string& desktopID) {
    auto found = applications.find(desktopID);
    return found == applications.end() ? std::nullopt : std::optional(found->second);
}

std::optional<std::string> RecordingDesktop::launchApplication(const std::string& path,
                                                               const std::vector<std::string>& arguments) {
    // For path "/usr/bin/x" and arguments {"a", "b"} the recorded line is "/usr/bin/x a b".
    std::string line = path;
    for (const std::string& argument : arguments)
        line += " " + argument;
    launched.push_back(line);
    return launchError;
}

void RecordingDesktop::requestSessionEnd(SessionEndRequest request,
                                         std::function<void(std::optional<std::string> failure)> done) {
    // The request is recorded before it is either held or answered with sessionError.
    sessionRequests.emplace_back(eventCode(request));
    if (holdSessionEnds)
        heldSessionEnds.push_back(std::move(done));
    else
        done(sessionError);
}

void RecordingDesktop::copyToClipboard(const std::string& text) { clipboard.push_back(text); }

// --- StandInDaemon

struct StandInDaemon::State {
    mutable std::mutex lock;
    std::vector<DaemonRequest> received;
    // An empty answer makes the connection handler send "not a response" instead of an encoded
    // response.
    std::optional<DaemonResponse> helloAnswer = DaemonResponse{DaemonResponse::HelloAcknowledged{}};
    std::vector<std::shared_ptr<Connection>> connections;
    int hellos = 0;
    int accepted = 0;
    int beforeHello = 0;
};

// thread_ is declared last, so io_, the work guard and state_ already exist when it starts; the
// work guard keeps run() from returning while the daemon is idle.
StandInDaemon::StandInDaemon(std::filesystem::path socketPath)
    : socketPath_(std::move(socketPath)), work_(asio::make_work_guard(io_)), state_(std::make_shared<State>()),
      thread_([this] { io_.run(); }) {}

StandInDaemon::~StandInDaemon() {
    // stop() posts to the io thread and waits, so it must run while that thread still runs, before
    // the work guard is released and the thread is joined.
    stop();
    work_.reset();
    io_.stop();
    thread_.join();
}

// The listener is made and started on the io thread; the caller blocks on `ready` until then, so
// an agent that connects right after listen() finds the socket. `ready` is captured by reference,
// which works only because the caller waits.
void StandInDaemon::listen() {
    std::promise<void> ready;
    asio::post(io_, [this, &ready] {
        listener_ = std::make_unique<Listener>(io_.get_executor(), socketPath_);
        std::shared_ptr<State> state = state_;
        listener_->start([state](std::shared_ptr<Connection> connection) {
            {
                std::lock_guard guard(state->lock);
                state->connections.push_back(connection);
                ++state->accepted;
            }
            std::weak_ptr<Connection> weak = connection;
            // As the daemon does, requests before the connection's hello
            // are refused.
            auto greeted = std::make_shared<bool>(false);
            connection->start({[state, greeted](std::string payload, Reply reply) {
                                   // A payload that fails to decode gets error 30 and is neither
                                   // recorded nor counted.
                                   DaemonRequest request = DaemonRequest::Ping{};
                                   try {
                                       request = XPCCodec::decode<DaemonRequest>(payload);
                                   } catch (const PayloadError& error) {
                                       reply.send(XPCCodec::encode(DaemonResponse{DaemonResponse::Error{30, error.what()}}));
                                       return;
                                   }
                                   // Hellos get helloAnswer, requests before this connection's
                                   // hello get error 20, and all others get Ok.
                                   std::optional<DaemonResponse> answer = DaemonResponse{DaemonResponse::Ok{}};
                                   {
                                       std::lock_guard guard(state->lock);
                                       state->received.push_back(request);
                                       if (request.as<DaemonRequest::Hello>()) {
                                           ++state->hellos;
                                           *greeted = true;
                                           answer = state->helloAnswer;
                                       } else if (!*greeted) {
                                           ++state->beforeHello;
                                           answer = DaemonResponse{DaemonResponse::Error{20, "Hello required"}};
                                       }
                                   }
                                   // Sent after the lock is released.
                                   if (answer)
                                       reply.send(XPCCodec::encode(*answer));
                                   else
                                       reply.send("not a response");
                               },
                               {}, {}});
        });
        ready.set_value();
    });
    ready.get_future().get();
}

void StandInDaemon::stop() {
    std::promise<void> done;
    // Runs on the io thread, so calling stop() from that thread would deadlock. A second call
    // finds no listener and no connections, and hasAgent() is false afterwards.
    asio::post(io_, [this, &done] {
        if (listener_) {
            listener_->stop();
            listener_.reset();
        }
        std::vector<std::shared_ptr<Connection>> connections;
        {
            std::lock_guard guard(state_->lock);
            // Connections are swapped out under the lock and closed outside it.
            connections.swap(state_->connections);
        }
        for (auto& connection : connections)
            connection->close();
        done.set_value();
    });
    done.get_future().get();
}

void StandInDaemon::answerHellosWith(std::optional<DaemonResponse> response) {
    std::lock_guard guard(state_->lock);
    state_->helloAnswer = std::move(response);
}

std::vector<DaemonRequest> StandInDaemon::received() const {
    std::lock_guard guard(state_->lock);
    return state_->received;
}

int StandInDaemon::hellos() const {
    std::lock_guard guard(state_->lock);
    return state_->hellos;
}

int StandInDaemon::requestsBeforeHello() const {
    std::lock_guard guard(state_->lock);
    return state_->beforeHello;
}

int StandInDaemon::connections() const {
    std::lock_guard guard(state_->lock);
    return state_->accepted;
}

bool StandInDaemon::hasAgent() const {
    std::lock_guard guard(state_->lock);
    return !state_->connections.empty();
}

void StandInDaemon::askLater(const std::string& payload, std::shared_ptr<std::optional<std::string>> reply) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard guard(state_->lock);
        // Uses the most recently accepted connection; with none, the failure is written into
        // `reply` at once.
        if (!state_->connections.empty())
            connection = state_->connections.back();
    }
    if (!connection) {
        std::lock_guard guard(state_->lock);
        *reply = "failed: no agent";
        return;
    }
    // The coroutine lambda has no captures: its arguments are copied into the coroutine frame,
    // whereas captures would be lost when the temporary lambda is destroyed before the coroutine
    // resumes.
    asio::co_spawn(
        io_,
        [](std::shared_ptr<Connection> connection, std::string payload, std::shared_ptr<State> state,
           std::shared_ptr<std::optional<std::string>> reply) -> asio::awaitable<void> {
            auto exchange = connection->send(std::move(payload), asio::use_awaitable);
            SendResult result = co_await std::move(exchange);
            // Written under the state lock so that peek() and ask(), which read under the same
            // lock, see a complete value.
            std::lock_guard guard(state->lock);
            *reply = result.reply.value_or("failed: " + result.error);
        }(connection, payload, state_, reply),
        asio::detached);
}

// Polls every 5 ms. On timeout the coroutine keeps running and may still fill the slot later; the
// shared pointer keeps that slot alive.
std::string StandInDaemon::ask(const std::string& payload, std::chrono::milliseconds timeout) {
    auto reply = std::make_shared<std::optional<std::string>>();
    askLater(payload, reply);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard guard(state_->lock);
            if (*reply)
                return **reply;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "failed: no reply in time";
}

std::optional<std::string> StandInDaemon::peek(const std::shared_ptr<std::optional<std::string>>& reply) const {
    std::lock_guard guard(state_->lock);
    return *reply;
}

std::string encodeRequest(const AgentRequest& request) { return XPCCodec::encode(request); }

// A payload that is not an agent response yields nullopt, so tests can assert on whether one
// arrived.
std::optional<AgentResponse> decodeResponse(const std::string& payload) {
    try {
        return XPCCodec::decode<AgentResponse>(payload);
    } catch (const PayloadError&) {
        return std::nullopt;
    }
}

Dialog simpleDialog(const std::string& id, DialogStyle style) {
    Dialog dialog(id, LocalizedText("Hello"));
    dialog.style = style;
    dialog.buttons.push_back(DialogButton("ok", LocalizedText("OK")));
    return dialog;
}

} // namespace tallowick::agenttest
