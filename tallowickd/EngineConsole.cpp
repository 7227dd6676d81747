// Whose runs go to which agent, the questions the engine asks agents and
// their deadlines, and what a switch of console user does to them.
//
// A user's one-off dialog is that user's: it is presented only to its own
// agent while it is the console user, and waits in the queue meanwhile
// (its caller, if it waits, keeps waiting). Root's and workflows' runs go
// to whoever is at the console. A person may take long to answer a
// dialog, so a presentation has no deadline of its own: it lasts while its
// agent is connected, answers the pings it is sent meanwhile, and serves
// the console user. Every other question has a deadline. When the console
// user changes, or a newer agent of the console user registers, every
// question to an agent that no longer serves the lanes loses its turn at
// once, so the agent now serving them gets dialogs at once. An agent that
// misses a deadline of its own (a ping, a dismissal) has hung: its
// connection is closed, and the lanes never wait for it again.

#include "tallowickd/Engine.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tallowick {

namespace {

// Lines about a user's agent that the user can cause again and again, by
// reconnecting its agent in a loop or leaving what it is asked unanswered.
constexpr LogTopic lateAnswer{"late answer", LineKind::event};
constexpr LogTopic unresponsiveAgent{"unresponsive agent", LineKind::event};
constexpr LogTopic runTakenBack{"run taken back", LineKind::event};

} // namespace

struct Engine::Question {
    // Whose agent is asked; a login-window agent never loses its turn to a
    // switch of console user.
    std::weak_ptr<AgentLink> agent;
    std::string agentID;
    bool loginWindow = false;
    bool forTheLanes = true;
    // Set while the asker waits; taken by whichever end comes first.
    std::function<void(std::optional<AgentLink::Exchange>)> resume;
    // An end that came before the asker began to wait.
    std::optional<std::optional<AgentLink::Exchange>> early;
    bool ended = false;
    std::unique_ptr<ClockTimer> deadline;
    // The next ping of a watched question's agent.
    std::unique_ptr<ClockTimer> liveness;
};

asio::awaitable<std::optional<AgentLink::Exchange>> Engine::endOf(std::shared_ptr<Question> question)
{
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<AgentLink::Exchange>)>(
        [question](auto handler) {
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            question->resume = [shared](std::optional<AgentLink::Exchange> answer) {
                std::move(*shared)(std::move(answer));
            };
        },
        asio::use_awaitable);
}

bool Engine::presentableTo(const QueuedRun& run, std::optional<std::uint32_t> consoleUID)
{
    return !run.targetUID || (consoleUID && *run.targetUID == *consoleUID);
}

bool Engine::servesConsole(const AgentLink& agent) const
{
    if (agent.broken())
        return false;
    if (agent.isLoginWindow())
        return true;
    if (!lanesConsoleKnown_ || !lanesConsole_ || *lanesConsole_ != agent.hello().uid)
        return false;
    const std::shared_ptr<AgentLink> serving = consoleAgent(agent.hello().uid);
    return serving && serving->id() == agent.id();
}

std::size_t Engine::withdrawQuestionsOfOthers(Withdraw which)
{
    std::vector<std::uint64_t> revoked;
    for (const auto& [key, question] : questions_) {
        if (!question->forTheLanes || question->loginWindow)
            continue;
        if (which == Withdraw::fromRegisteredOnly && !agents_.count(question->agentID))
            continue;
        const std::shared_ptr<AgentLink> agent = question->agent.lock();
        if (!agent || !servesConsole(*agent))
            revoked.push_back(key);
    }
    for (const std::uint64_t key : revoked)
        endQuestion(key, std::nullopt);
    return revoked.size();
}

asio::awaitable<void> Engine::consoleChanged()
{
    followConsole(co_await consoleUser());
}

void Engine::followConsole(const std::optional<ConsoleUser>& console)
{
    std::optional<std::uint32_t> uid;
    if (console)
        uid = console->uid;
    if (lanesConsoleKnown_ && lanesConsole_ == uid)
        return;
    const bool first = !lanesConsoleKnown_;
    lanesConsoleKnown_ = true;
    lanesConsole_ = uid;
    if (first)
        return;
    const std::size_t withdrawn = withdrawQuestionsOfOthers();
    log().log(LogLevel::info, LogCategory::engine,
              "Lanes follow the console user " + (uid ? "uid " + std::to_string(*uid) : std::string("(none)")) +
                  "; questions to other users' agents withdrawn: " + std::to_string(withdrawn));
    passAfterWithdrawals();
}

void Engine::passAfterWithdrawals()
{
    // endQuestion posts each resumption; this comes after them.
    asio::post(executor_, [weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->spawn("Presentation pass", self->pump());
    });
}

void Engine::endQuestion(std::uint64_t key, std::optional<AgentLink::Exchange> answer)
{
    const auto found = questions_.find(key);
    if (found == questions_.end())
        return;
    const std::shared_ptr<Question> question = found->second;
    questions_.erase(found);
    question->ended = true;
    question->deadline.reset();
    question->liveness.reset();
    if (!question->resume) {
        question->early = std::move(answer);
        return;
    }
    // Resumed from the loop, never from inside whoever ended it.
    asio::post(executor_, [resume = std::move(question->resume), answer = std::move(answer)]() mutable {
        resume(std::move(answer));
    });
    question->resume = nullptr;
}

asio::awaitable<std::optional<AgentLink::Exchange>> Engine::ask(std::shared_ptr<AgentLink> agent,
                                                                asio::awaitable<AgentLink::Exchange> exchange,
                                                                Asking asking)
{
    auto question = std::make_shared<Question>();
    question->agent = agent;
    question->agentID = agent->id();
    question->loginWindow = agent->isLoginWindow();
    question->forTheLanes = asking.forTheLanes;
    const std::uint64_t key = ++nextQuestion_;
    questions_.emplace(key, question);
    // A question to an agent that lost its turn, or (for the lanes) no
    // longer serves the console, has lost it already.
    if (agent->broken() || (asking.forTheLanes && !servesConsole(*agent) && lanesConsoleKnown_))
        endQuestion(key, std::nullopt);
    if (asking.deadlineSeconds && !question->ended)
        question->deadline =
            clock().startTimer(executor_, *asking.deadlineSeconds, [weak = weak_from_this(), key] {
                if (const auto self = weak.lock())
                    self->endQuestion(key, std::nullopt);
            });
    if (asking.watched && !question->ended)
        watchLiveness(key);
    // The exchange goes on by itself; its answer ends the question unless
    // something ended it first.
    auto await = [](std::weak_ptr<Engine> weak, std::uint64_t key, std::shared_ptr<AgentLink> agent,
                    asio::awaitable<AgentLink::Exchange> exchange) -> asio::awaitable<void> {
        AgentLink::Exchange answer = co_await std::move(exchange);
        const auto self = weak.lock();
        if (!self)
            co_return;
        if (!self->questions_.count(key)) {
            self->log().logLimited({lateAnswer, agent->hello().uid, {}, self->clock().now().secondsSinceReference},
                                   LogLevel::info, LogCategory::engine,
                                   "An answer of uid " + std::to_string(agent->hello().uid) +
                                       "'s agent came after its question had lost its turn; dropped");
            co_return;
        }
        self->endQuestion(key, std::move(answer));
    };
    if (!question->ended)
        spawn("Agent question", await(weak_from_this(), key, agent, std::move(exchange)));
    if (question->early) {
        std::optional<AgentLink::Exchange> answer = std::move(*question->early);
        co_return answer;
    }
    // Named first: a temporary inside co_await is destroyed twice by this
    // compiler.
    asio::awaitable<std::optional<AgentLink::Exchange>> ending = endOf(question);
    co_return co_await std::move(ending);
}

asio::awaitable<bool> Engine::answersPing(std::shared_ptr<AgentLink> agent)
{
    if (agent->broken())
        co_return false;
    AgentRequest request(AgentRequest::Ping{});
    asio::awaitable<AgentLink::Exchange> exchange = agent->exchange(std::move(request));
    const std::optional<AgentLink::Exchange> answer =
        co_await ask(agent, std::move(exchange), Asking{.deadlineSeconds = answerDeadlineSeconds, .forTheLanes = false});
    if (answer)
        co_return answer->delivery == AgentLink::Delivery::answered;
    dropUnresponsive(agent, "a ping");
    co_return false;
}

asio::awaitable<void> Engine::dismissOn(std::shared_ptr<AgentLink> agent, std::string runID)
{
    if (agent->broken())
        co_return;
    AgentRequest request(AgentRequest::Dismiss{std::move(runID)});
    asio::awaitable<AgentLink::Exchange> exchange = agent->exchange(std::move(request));
    const std::optional<AgentLink::Exchange> answer =
        co_await ask(agent, std::move(exchange), Asking{.deadlineSeconds = answerDeadlineSeconds, .forTheLanes = false});
    if (!answer)
        dropUnresponsive(agent, "a dismissal");
}

void Engine::dropUnresponsive(const std::shared_ptr<AgentLink>& agent, const std::string& missed)
{
    if (agent->broken())
        return;
    log().logLimited({unresponsiveAgent, agent->hello().uid, {}, clock().now().secondsSinceReference},
                     LogLevel::notice, LogCategory::engine,
                     "uid " + std::to_string(agent->hello().uid) + "'s agent (pid " +
                         std::to_string(agent->hello().pid) + ") left " + missed + " unanswered for " +
                         std::to_string(static_cast<int>(answerDeadlineSeconds)) +
                         " s; its connection is closed and what it was asked goes to the next agent");
    agent->close();
    std::vector<std::uint64_t> ended;
    for (const auto& [key, question] : questions_)
        if (question->agentID == agent->id())
            ended.push_back(key);
    for (const std::uint64_t key : ended)
        endQuestion(key, std::nullopt);
    passAfterWithdrawals();
}

void Engine::watchLiveness(std::uint64_t key)
{
    const auto found = questions_.find(key);
    if (found == questions_.end())
        return;
    found->second->liveness = clock().startTimer(executor_, livenessIntervalSeconds, [weak = weak_from_this(), key] {
        if (const auto self = weak.lock())
            self->spawn("Agent liveness check", self->checkLiveness(key));
    });
}

asio::awaitable<void> Engine::checkLiveness(std::uint64_t key)
{
    const auto found = questions_.find(key);
    if (found == questions_.end())
        co_return;
    const std::shared_ptr<AgentLink> agent = found->second->agent.lock();
    if (!agent)
        co_return;
    if (co_await answersPing(agent))
        watchLiveness(key);
}

asio::awaitable<std::optional<ConsoleUser>> Engine::laneConsole(Lane lane)
{
    if (lane == Lane::loginwindow)
        co_return std::nullopt;
    std::optional<ConsoleUser> console = co_await consoleUser();
    followConsole(console);
    co_return console;
}

asio::awaitable<std::optional<AgentResponse>> Engine::askReadiness(std::shared_ptr<AgentLink> agent,
                                                                   AgentRequest::ReadinessQuestion question)
{
    AgentRequest request(std::move(question));
    asio::awaitable<AgentLink::Exchange> exchange = agent->exchange(std::move(request));
    std::optional<AgentLink::Exchange> asked =
        co_await ask(agent, std::move(exchange), Asking{.deadlineSeconds = readinessDeadlineSeconds});
    if (!asked) {
        if (servesConsole(*agent)) {
            log().log(LogLevel::debug, LogCategory::engine,
                      "No readiness answer from uid " + std::to_string(agent->hello().uid) + "'s agent within " +
                          std::to_string(static_cast<int>(readinessDeadlineSeconds)) + " s; presenting anyway");
            // Its desktop may be slow to read, but an agent that does not
            // answer a ping either has hung: it loses its turn, and the
            // presentation it is given meanwhile goes back to the queue.
            // Pinged beside the pass, which must not wait for it.
            auto check = [](Engine* engine, std::shared_ptr<AgentLink> agent) -> asio::awaitable<void> {
                co_await engine->answersPing(std::move(agent));
            };
            spawn("Agent liveness check", check(this, agent));
        }
        co_return std::nullopt;
    }
    co_return std::move(asked->response);
}

asio::awaitable<void> Engine::markQueued(std::optional<std::string> workflowID)
{
    if (!workflowID)
        co_return;
    if (std::optional<WorkflowState> state = co_await storedState(*workflowID)) {
        state->status = WorkflowStatus::queued;
        ++stateGeneration_[*workflowID];
        co_await saveState(std::move(*state));
    }
}

asio::awaitable<void> Engine::takeBack(QueuedRun run, Lane lane, std::shared_ptr<AgentLink> agent)
{
    if (const auto found = presenting_.find(lane); found != presenting_.end() && found->second.id == run.id)
        presenting_.erase(found);
    std::string why = "The console user changed";
    if (agent->broken())
        why = "The agent stopped answering";
    else if (lanesConsole_ && *lanesConsole_ == agent->hello().uid)
        why = "A newer agent of its user took the lanes";
    log().logLimited({runTakenBack, agent->hello().uid, {}, clock().now().secondsSinceReference}, LogLevel::info,
                     LogCategory::engine,
                     why + "; run taken back from uid " + std::to_string(agent->hello().uid) +
                         "'s agent and queued again",
                     run.workflowID, run.id);
    // The agent closes the dialog; the presentation's reply is no longer
    // awaited.
    spawn("Dismissal", dismissOn(agent, run.id));
    // Not an attempt that failed: the run goes back as it was.
    if (run.attempts > 0)
        --run.attempts;
    queue_.enqueue(run);
    co_await markQueued(run.workflowID);
    co_await pump();
}

} // namespace tallowick
