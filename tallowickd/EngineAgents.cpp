#include "tallowickd/Engine.hpp"

#include "TallowickKit/Platform/BlockingWork.hpp"

#include <algorithm>
#include <set>

namespace tallowick {

namespace {

// Lines a user's agent causes each time it connects or leaves: an agent
// that reconnects in a loop adds a bounded number of them to the log.
constexpr LogTopic agentConnected{"agent connected", LineKind::event};
constexpr LogTopic agentDisconnected{"agent disconnected", LineKind::event};
constexpr LogTopic lanesTaken{"lanes taken by a newer agent", LineKind::event};

} // namespace

asio::awaitable<void> Engine::registerAgent(std::shared_ptr<AgentLink> link, std::optional<std::string> auditSession,
                                            bool announce)
{
    const std::string id = link->id();
    const AgentHello hello = link->hello();
    agents_[id] = link;
    registrationOrder_[id] = nextRegistration_++;
    const double now = clock().now().secondsSinceReference;
    if (announce)
        log().logLimited({agentConnected, hello.uid, {}, now}, LogLevel::info, LogCategory::xpc,
                         "Agent connected: " + std::string(rawValue(hello.session)) +
                             " uid=" + std::to_string(hello.uid) +
                             " user=" + cutPeerText(hello.user.value_or("-"), longestPeerName) +
                             " pid=" + std::to_string(hello.pid) +
                             " notifications=" + (hello.notificationsAuthorized ? "true" : "false"));
    noteRunsOnScreen(link);
    // A newer agent of the console user takes the lanes at once: what its
    // user's older agent was asked (a restarted agent whose old connection
    // lingers, or one that hung) goes back to the queue, for this one.
    if (!link->isLoginWindow() && servesConsole(*link))
        if (const std::size_t withdrawn = withdrawQuestionsOfOthers(Withdraw::fromRegisteredOnly); withdrawn > 0) {
            log().logLimited({lanesTaken, hello.uid, {}, now}, LogLevel::info, LogCategory::engine,
                             "A newer agent of uid " + std::to_string(hello.uid) +
                                 " takes the lanes; questions to its older agents withdrawn: " +
                                 std::to_string(withdrawn));
            passAfterWithdrawals();
        }

    // Login rule: once per audit session of a user-session agent for the
    // life of the daemon. A session that ended cannot come back (logind
    // never gives its id again), so it is forgotten.
    if (hello.session == SessionKind::aqua && auditSession && !seenSessions_.count(*auditSession)) {
        if (const auto exists = platform().sessionExists) {
            std::vector<std::string> seen(seenSessions_.begin(), seenSessions_.end());
            auto check = [exists, seen = std::move(seen)] {
                std::vector<std::string> ended;
                for (const std::string& session : seen) {
                    const auto dash = session.find('-');
                    if (dash == std::string::npos || !exists(session.substr(dash + 1)))
                        ended.push_back(session);
                }
                return ended;
            };
            const std::vector<std::string> ended = co_await runBlocking(std::move(check));
            for (const std::string& session : ended)
                seenSessions_.erase(session);
        }
        if (seenSessions_.insert(*auditSession).second)
            co_await fire(TriggerKind::login);
    }
    co_await pump();
}

void Engine::noteRunsOnScreen(const std::shared_ptr<AgentLink>& link)
{
    for (const std::string& runID : link->takePresentedRuns()) {
        bool waiting = std::any_of(presenting_.begin(), presenting_.end(),
                                   [&](const auto& entry) { return entry.second.id == runID; });
        for (const QueuedRun& queued : queue_.items())
            waiting = waiting || queued.id == runID;
        if (waiting)
            resumable_[runID] = link->id();
        else
            spawn("Dismissal", dismissOn(link, runID));
    }
}

HelloAck Engine::helloAck() const
{
    const std::shared_ptr<const Configuration> config = config_;
    auto conditionUsesSSID = [](const std::optional<Condition>& condition) {
        if (!condition)
            return false;
        const std::vector<ConditionLeaf> leaves = condition->leaves();
        return std::any_of(leaves.begin(), leaves.end(),
                           [](const ConditionLeaf& leaf) { return leaf.network && leaf.network->usesSSID(); });
    };
    HelloAck ack;
    std::set<std::string> bundleIDs;
    for (const auto& [id, workflow] : config->workflows) {
        for (const Trigger& trigger : workflow.triggers) {
            if (trigger.match && trigger.match->usesSSID())
                ack.needsSSID = true;
            if (trigger.bundleID)
                bundleIDs.insert(*trigger.bundleID);
        }
        if (conditionUsesSSID(workflow.eligibility) || conditionUsesSSID(workflow.completion.condition))
            ack.needsSSID = true;
    }
    for (const auto& [id, condition] : config->conditions)
        if (conditionUsesSSID(condition))
            ack.needsSSID = true;
    ack.watchedBundleIDs.assign(bundleIDs.begin(), bundleIDs.end());
    return ack;
}

void Engine::unregister(const std::string& linkID, bool announce)
{
    const auto found = agents_.find(linkID);
    if (found == agents_.end())
        return;
    const AgentHello hello = found->second->hello();
    agents_.erase(found);
    registrationOrder_.erase(linkID);
    std::erase_if(resumable_, [&](const auto& entry) { return entry.second == linkID; });
    if (announce)
        log().logLimited({agentDisconnected, hello.uid, {}, clock().now().secondsSinceReference},
                         LogLevel::info, LogCategory::xpc,
                         "Agent disconnected: " + std::string(rawValue(hello.session)) +
                             " uid=" + std::to_string(hello.uid));
}

asio::awaitable<std::shared_ptr<AgentLink>> Engine::agentFor(Lane lane) const
{
    if (lane == Lane::loginwindow)
        co_return agentFor(lane, std::nullopt);
    const std::optional<ConsoleUser> console = co_await consoleUser();
    co_return agentFor(lane, console);
}

std::shared_ptr<AgentLink> Engine::agentFor(Lane lane, const std::optional<ConsoleUser>& console) const
{
    // Registration order stands in for the order of the registry.
    // An agent whose connection was found ended, or that lost its turn, is
    // not chosen, even while the report of its end is still on its way.
    if (lane == Lane::loginwindow) {
        std::shared_ptr<AgentLink> first;
        for (const auto& [id, link] : agents_)
            if (!link->broken() && link->isLoginWindow() &&
                (!first || registrationOrder_.at(id) < registrationOrder_.at(first->id())))
                first = link;
        return first;
    }
    if (!console)
        return nullptr;
    return consoleAgent(console->uid);
}

std::shared_ptr<AgentLink> Engine::consoleAgent(std::uint32_t uid) const
{
    // The latest connectedAt; of two at the same time, the one registered
    // first stays.
    std::shared_ptr<AgentLink> chosen;
    for (const auto& [id, link] : agents_) {
        if (link->broken() || link->isLoginWindow() || link->hello().uid != uid)
            continue;
        const double connected = link->connectedAt().secondsSinceReference;
        const double chosenConnected = chosen ? chosen->connectedAt().secondsSinceReference : 0;
        if (!chosen || connected > chosenConnected ||
            (connected == chosenConnected && registrationOrder_.at(id) < registrationOrder_.at(chosen->id())))
            chosen = link;
    }
    return chosen;
}

std::function<std::optional<std::string>()> Engine::currentSSIDProvider() const
{
    std::weak_ptr<LockedValue<std::optional<std::string>>> snapshot = ssidSnapshot_;
    return [snapshot]() -> std::optional<std::string> {
        if (const auto held = snapshot.lock())
            return held->get();
        return std::nullopt;
    };
}

asio::awaitable<void> Engine::sessionEvent(SessionEvent event, Caller, std::optional<std::string> auditSession)
{
    if (const auto* launched = event.as<SessionEvent::AppLaunched>()) {
        const std::string bundleID = launched->bundleID;
        // Named before the await: GCC 12 destroys a lambda temporary of a
        // co_await expression twice.
        TriggerMatch match = [bundleID](const Trigger& trigger) {
            return trigger.bundleID && *trigger.bundleID == bundleID;
        };
        co_await fire(TriggerKind::appLaunched, std::move(match));
    } else if (const auto* ssid = event.as<SessionEvent::SSID>()) {
        if (ssid->name == lastSSID_)
            co_return;
        lastSSID_ = ssid->name;
        co_await evaluateNetwork(false);
    } else if (event.as<SessionEvent::Login>()) {
        // Once per session, however often it is said: registering the
        // session's agent may have fired it already.
        if (!auditSession || !seenSessions_.insert(*auditSession).second)
            co_return;
        co_await fire(TriggerKind::login);
    } else if (event.as<SessionEvent::Unlock>()) {
        co_await fire(TriggerKind::unlock);
    } else if (event.as<SessionEvent::Wake>()) {
        co_await fire(TriggerKind::wake);
    }
}

} // namespace tallowick
