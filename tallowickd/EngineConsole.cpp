// Whose runs go to which agent, the questions the engine asks agents and
// their deadlines, and what a switch of console user does to them.
//
// A user's one-off dialog is that user's: it is presented only to its own
// agent while it is the console user, and waits in the queue meanwhile
// (its caller, if it waits, keeps waiting). Root's and workflows' runs go
// to whoever is at the console. A person may take long to answer a
// dialog, so a presentation has no deadline of its own: it lasts while its
// agent is connected and its user is at the console. When the console
// user changes, every question to another user's session agent loses its
// turn at once, so the new user gets dialogs at once.

#include "tallowickd/Engine.hpp"

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tallowick {

struct Engine::Question {
    // Whose agent is asked; a login-window agent never loses its turn to a
    // switch of console user.
    std::uint32_t uid = 0;
    bool loginWindow = false;
    // Set while the asker waits; taken by whichever end comes first.
    std::function<void(std::optional<AgentLink::Exchange>)> resume;
    // An end that came before the asker began to wait.
    std::optional<std::optional<AgentLink::Exchange>> early;
    bool ended = false;
    std::unique_ptr<ClockTimer> deadline;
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
    return agent.isLoginWindow() || (lanesConsoleKnown_ && lanesConsole_ && *lanesConsole_ == agent.hello().uid);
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
    std::vector<std::uint64_t> revoked;
    for (const auto& [key, question] : questions_)
        if (!question->loginWindow && (!uid || question->uid != *uid))
            revoked.push_back(key);
    log().log(LogLevel::info, LogCategory::engine,
              "Lanes follow the console user " + (uid ? "uid " + std::to_string(*uid) : std::string("(none)")) +
                  "; questions to other users' agents withdrawn: " + std::to_string(revoked.size()));
    for (const std::uint64_t key : revoked)
        endQuestion(key, std::nullopt);
    spawn("Presentation pass", pump());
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
                                                                std::optional<double> deadlineSeconds)
{
    auto question = std::make_shared<Question>();
    question->uid = agent->hello().uid;
    question->loginWindow = agent->isLoginWindow();
    const std::uint64_t key = ++nextQuestion_;
    questions_.emplace(key, question);
    // A question to an agent that no longer serves the console has lost
    // its turn already.
    if (!servesConsole(*agent) && lanesConsoleKnown_)
        endQuestion(key, std::nullopt);
    if (deadlineSeconds && !question->ended)
        question->deadline =
            clock().startTimer(executor_, *deadlineSeconds, [weak = weak_from_this(), key] {
                if (const auto self = weak.lock())
                    self->endQuestion(key, std::nullopt);
            });
    // The exchange goes on by itself; its answer ends the question unless
    // something ended it first.
    auto await = [](std::weak_ptr<Engine> weak, std::uint64_t key, std::shared_ptr<AgentLink> agent,
                    asio::awaitable<AgentLink::Exchange> exchange) -> asio::awaitable<void> {
        AgentLink::Exchange answer = co_await std::move(exchange);
        const auto self = weak.lock();
        if (!self)
            co_return;
        if (!self->questions_.count(key)) {
            self->log().log(LogLevel::info, LogCategory::engine,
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
    std::optional<AgentLink::Exchange> asked = co_await ask(agent, std::move(exchange), readinessDeadlineSeconds);
    if (!asked) {
        if (servesConsole(*agent))
            log().log(LogLevel::debug, LogCategory::engine,
                      "No readiness answer from uid " + std::to_string(agent->hello().uid) + "'s agent within " +
                          std::to_string(static_cast<int>(readinessDeadlineSeconds)) + " s; presenting anyway");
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
    log().log(LogLevel::info, LogCategory::engine,
              "The console user changed; run taken back from uid " + std::to_string(agent->hello().uid) +
                  "'s agent and queued again",
              run.workflowID, run.id);
    // The agent closes the dialog; its reply, and the presentation's, are
    // no longer awaited.
    auto dismiss = [](std::shared_ptr<AgentLink> agent, std::string runID) -> asio::awaitable<void> {
        AgentRequest request(AgentRequest::Dismiss{std::move(runID)});
        co_await agent->send(std::move(request));
    };
    spawn("Dismissal", dismiss(agent, run.id));
    // Not an attempt that failed: the run goes back as it was.
    if (run.attempts > 0)
        --run.attempts;
    queue_.enqueue(run);
    co_await markQueued(run.workflowID);
    co_await pump();
}

} // namespace tallowick
