// Switches of console user in process: a user's one-off dialog reaches only
// that user's agent, root's go to whoever is at the console, and a silent
// agent keeps no lane once its user has left the console. Deadlines run on
// the manual clock.

#include "EngineFixture.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace tallowick;
using tallowick::testing::HandAgent;

namespace {

using tallowick::testing::dialogFrom;

const char* const secureForm = R"({"ID": "pin", "Title": "Your PIN",
  "Fields": [{"ID": "pin", "Type": "text", "Label": "PIN", "Secure": true}]})";
const char* const rootNotice = R"({"ID": "notice", "Title": "From IT"})";

constexpr std::uint32_t alice = 1001;
constexpr std::uint32_t bob = 1002;

AgentResponse consoleSwitchAnswer(const std::string& pin)
{
    RunResult result;
    result.outcome = RunOutcome::button;
    result.button = "ok";
    if (!pin.empty())
        result.fields["pin"] = pin;
    return AgentResponse(AgentResponse::Result{result});
}

asio::awaitable<void> showForConsoleTest(Engine* engine, ShowRequest request, std::uint32_t uid,
                                         std::optional<DaemonResponse>* reply)
{
    *reply = co_await engine->show(std::move(request), Caller{uid, 4711});
}

class EngineConsoleTest : public tallowick::testing::EngineTest {
protected:
    // A show of `uid`'s; its reply lands in the slot returned.
    std::shared_ptr<std::optional<DaemonResponse>> show(const char* json, std::uint32_t uid, bool wait)
    {
        auto reply = std::make_shared<std::optional<DaemonResponse>>();
        ShowRequest request;
        request.dialog = dialogFrom(json);
        request.wait = wait;
        asio::co_spawn(context, showForConsoleTest(engine.get(), std::move(request), uid, reply.get()),
                       [reply](std::exception_ptr) {});
        return reply;
    }
    std::string queuedID(const std::shared_ptr<std::optional<DaemonResponse>>& reply)
    {
        EXPECT_TRUE(drive([&] { return reply->has_value(); })) << log.joined();
        const auto* queued = reply->has_value() ? (*reply)->as<DaemonResponse::Queued>() : nullptr;
        return queued ? queued->runID : "";
    }
    DaemonResponse resultFor(const std::string& runID, std::uint32_t uid)
    {
        std::optional<DaemonResponse> answer;
        auto ask = [&]() -> asio::awaitable<void> { answer = co_await engine->result(runID, Caller{uid, 1}); };
        run(ask());
        return *answer;
    }
    // The console moves to `uid` (none: the login window) and the engine
    // is told, as logind's watch tells it.
    void switchConsole(std::optional<std::uint32_t> uid)
    {
        if (uid)
            machine->console = ConsoleUser{"user" + std::to_string(*uid), *uid, *uid};
        else
            machine->console.reset();
        run(engine->consoleChanged());
    }
    // Answers the agent's readiness question, if that is what it was asked,
    // and returns the run of the presentation it is asked next.
    std::string presentedTo(HandAgent& hand)
    {
        if (!drive([&] { return !hand.pending->empty(); }))
            return "";
        if (hand.nextCase() == "readiness")
            hand.answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
        if (!waitFor(hand, "present"))
            return "";
        const std::string runID = hand.pending->front().request.as<AgentRequest::Present>()->request.run.id;
        seen[&hand].push_back(runID);
        return runID;
    }

    std::map<HandAgent*, std::vector<std::string>> seen;
};

// A user's dialog waits for its owner's return to the console; nobody
// else's agent is given it, and its owner never reads another's answer.
// Root's dialogs go to whoever is at the console.
TEST_F(EngineConsoleTest, AUsersDialogWaitsForItsOwnerWhileRootsGoToTheConsoleUser)
{
    // Alice queues a secure form with no agent running; then Bob takes the
    // console and his agent registers.
    const std::string alicesRun = queuedID(show(secureForm, alice, false));
    ASSERT_FALSE(alicesRun.empty());
    switchConsole(bob);
    auto bobsAgent = agent(bob, SessionKind::aqua, false);
    settle();
    EXPECT_TRUE(bobsAgent->pending->empty()) << "Bob's agent was asked about Alice's dialog";

    // Root's dialog goes to Bob, and Bob's answer is root's alone.
    const auto rootsReply = show(rootNotice, 0, true);
    const std::string rootsRun = presentedTo(*bobsAgent);
    ASSERT_FALSE(rootsRun.empty());
    EXPECT_NE(rootsRun, alicesRun);
    bobsAgent->answer(consoleSwitchAnswer(""));
    ASSERT_TRUE(drive([&] { return rootsReply->has_value(); }));
    ASSERT_TRUE((*rootsReply)->as<DaemonResponse::Result>());
    EXPECT_EQ((*rootsReply)->as<DaemonResponse::Result>()->result.user, "user1002");
    EXPECT_EQ(resultFor(rootsRun, alice), DaemonResponse(DaemonResponse::Error{20, "Not your run"}));

    // Bob's own dialog is his; Alice's still waits, and she is told so.
    const std::string bobsRun = queuedID(show(secureForm, bob, false));
    ASSERT_EQ(presentedTo(*bobsAgent), bobsRun);
    bobsAgent->answer(consoleSwitchAnswer("bob's pin"));
    ASSERT_TRUE(drive([&] { return engine->keptResult(bobsRun) != nullptr; }));
    EXPECT_EQ(resultFor(bobsRun, alice), DaemonResponse(DaemonResponse::Error{20, "Not your run"}));
    EXPECT_EQ(resultFor(alicesRun, alice), DaemonResponse(DaemonResponse::Queued{alicesRun}));
    EXPECT_EQ(seen[bobsAgent.get()], (std::vector<std::string>{rootsRun, bobsRun}));

    // Back at the console, Alice's agent gets her dialog, and she its answer.
    switchConsole(alice);
    auto alicesAgent = agent(alice, SessionKind::aqua, false);
    ASSERT_EQ(presentedTo(*alicesAgent), alicesRun);
    alicesAgent->answer(consoleSwitchAnswer("alice's pin"));
    ASSERT_TRUE(drive([&] { return engine->keptResult(alicesRun) != nullptr; }));
    const DaemonResponse read = resultFor(alicesRun, alice);
    ASSERT_TRUE(read.as<DaemonResponse::Result>());
    EXPECT_EQ(read.as<DaemonResponse::Result>()->result.fields.at("pin"), "alice's pin");
    EXPECT_TRUE(bobsAgent->pending->empty());
}

// An agent that never answers: its readiness question counts as unanswered
// after its deadline (the run is presented anyway), and its presentation
// lasts until its user leaves the console; then the run is dismissed there
// and goes to the new console user's agent at once, root's included, while
// the old user's own dialog waits for its owner.
TEST_F(EngineConsoleTest, ASilentAgentLosesItsTurnWhenItsUserLeavesTheConsole)
{
    struct Case {
        const char* what;
        std::optional<std::uint32_t> next;  // who takes the console
    };
    const Case cases[] = {
        {"another user", bob},
        {"the login window, then another user", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        switchConsole(alice);
        auto silent = agent(alice);
        const auto rootsReply = show(rootNotice, 0, true);
        ASSERT_TRUE(waitFor(*silent, "readiness"));
        advance(Engine::readinessDeadlineSeconds - 1);
        EXPECT_EQ(silent->pending->size(), 1u) << "presented before the readiness deadline";
        advance(1);
        ASSERT_TRUE(drive([&] { return silent->pending->size() == 2; })) << log.joined();
        EXPECT_EQ(silent->pending->back().request.caseName(), "present");
        const std::string rootsRun = silent->pending->back().request.as<AgentRequest::Present>()->request.run.id;
        // Alice's own dialog waits behind root's.
        const std::string alicesRun = queuedID(show(secureForm, alice, false));
        advance(3600);
        EXPECT_EQ(engine->presenting().at(Lane::user).id, rootsRun) << "a person may take long to answer";

        if (!c.next)
            switchConsole(std::nullopt);
        switchConsole(bob);
        ASSERT_TRUE(drive([&] { return silent->pending->size() == 3; })) << log.joined();
        ASSERT_EQ(silent->pending->back().request.caseName(), "dismiss");
        EXPECT_EQ(silent->pending->back().request.as<AgentRequest::Dismiss>()->runID, rootsRun);

        auto bobsAgent = agent(bob, SessionKind::aqua, false);
        ASSERT_EQ(presentedTo(*bobsAgent), rootsRun);
        bobsAgent->answer(consoleSwitchAnswer(""));
        ASSERT_TRUE(drive([&] { return rootsReply->has_value(); }));
        ASSERT_TRUE((*rootsReply)->as<DaemonResponse::Result>());
        EXPECT_EQ((*rootsReply)->as<DaemonResponse::Result>()->result.user, "user1002");
        settle();
        EXPECT_TRUE(bobsAgent->pending->empty()) << "Bob's agent was given Alice's dialog";
        EXPECT_EQ(resultFor(alicesRun, alice), DaemonResponse(DaemonResponse::Queued{alicesRun}));

        // The silent agent's late answer changes nothing.
        silent->answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
        silent->answer(consoleSwitchAnswer("too late"));
        settle();
        EXPECT_EQ(engine->keptResult(rootsRun)->user, "user1002");

        // Alice's dialog waits for Alice, whose new agent gets it (her
        // silent one gone meanwhile).
        silent->link->close();
        engine->unregister(silent->link->id());
        switchConsole(alice);
        auto back = agent(alice, SessionKind::aqua, false);
        ASSERT_EQ(presentedTo(*back), alicesRun);
        back->answer(consoleSwitchAnswer("1234"));
        ASSERT_TRUE(drive([&] { return engine->keptResult(alicesRun) != nullptr; }));
        back->link->close();
        bobsAgent->link->close();
        engine->unregister(back->link->id());
        engine->unregister(bobsAgent->link->id());
        settle();
    }
}

// An agent of the console user that stops answering, but stays connected,
// keeps no lane: a newer agent of the same user takes the lanes at once,
// and one that misses a ping (while asked whether it is ready, or while a
// dialog is on its screen) is closed, its run back in the queue uncounted.
// Either way its user's dialogs, root's and the user's own, reach the user
// again through a fresh agent, and their answers reach their callers.
TEST_F(EngineConsoleTest, AHungAgentKeepsNoLaneWhenItsUserComesBack)
{
    enum class Return { newAgentAtOnce, switchAwayAndBack, afterItsDeadlines };
    struct Case {
        const char* what;
        bool showing;  // whether the agent took a dialog before it hung
        bool hangs;
        Return how;
    };
    const Case cases[] = {
        {"hung while asked; a new agent of hers registers", false, true, Return::newAgentAtOnce},
        {"hung while showing; a new agent of hers registers", true, true, Return::newAgentAtOnce},
        {"live, showing; a newer agent of hers registers", true, false, Return::newAgentAtOnce},
        {"hung while asked; Bob takes the console and gives it back", false, true, Return::switchAwayAndBack},
        {"hung while showing; Bob takes the console and gives it back", true, true, Return::switchAwayAndBack},
        {"hung while asked; it misses its deadlines", false, true, Return::afterItsDeadlines},
        {"hung while showing; it misses its deadlines", true, true, Return::afterItsDeadlines},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        switchConsole(alice);
        advance(1);
        auto first = agent(alice, SessionKind::aqua, false);
        const auto rootsReply = show(rootNotice, 0, true);
        const std::string alicesRun = queuedID(show(secureForm, alice, false));
        std::string shown;  // the run the first agent took, root's or Alice's
        if (c.showing) {
            shown = presentedTo(*first);
            ASSERT_FALSE(shown.empty());
        } else {
            ASSERT_TRUE(waitFor(*first, "readiness"));
        }
        if (c.hangs)
            first->hang();

        switch (c.how) {
        case Return::newAgentAtOnce:
            break;
        case Return::switchAwayAndBack:
            switchConsole(bob);
            switchConsole(alice);
            settle();
            break;
        case Return::afterItsDeadlines: {
            const std::size_t dropped = countLines("left a ping unanswered for 30 s");
            advance(c.showing ? Engine::livenessIntervalSeconds : Engine::readinessDeadlineSeconds);
            EXPECT_FALSE(first->ended()) << "closed before its ping's deadline";
            advance(Engine::answerDeadlineSeconds);
            ASSERT_TRUE(drive([&] { return first->ended(); })) << log.joined();
            EXPECT_EQ(engine->presenting().count(Lane::user), 0u);
            EXPECT_EQ(countLines("left a ping unanswered for 30 s"), dropped + 1);
            break;
        }
        }
        const std::size_t askedBefore = first->pending->size();

        // Alice's fresh agent gets both dialogs, each as a first attempt,
        // and their answers reach root's waiting show and Alice's result.
        advance(1);
        auto fresh = agent(alice, SessionKind::aqua, false);
        std::set<std::string> freshRuns;
        for (int dialog = 0; dialog < 2; ++dialog) {
            const std::string runID = presentedTo(*fresh);
            ASSERT_FALSE(runID.empty()) << log.joined();
            const PresentRequest& presented = fresh->pending->front().request.as<AgentRequest::Present>()->request;
            EXPECT_EQ(presented.run.attempts, 1) << "a run taken back counts no attempt";
            freshRuns.insert(runID);
            fresh->answer(consoleSwitchAnswer(runID == alicesRun ? "1234" : ""));
        }
        ASSERT_EQ(freshRuns.size(), 2u);
        EXPECT_TRUE(freshRuns.count(alicesRun));
        if (c.showing)
            EXPECT_TRUE(freshRuns.count(shown));
        ASSERT_TRUE(drive([&] { return rootsReply->has_value(); })) << log.joined();
        ASSERT_TRUE((*rootsReply)->as<DaemonResponse::Result>());
        const std::string rootsRun = (*rootsReply)->as<DaemonResponse::Result>()->result.runID;
        EXPECT_TRUE(freshRuns.count(rootsRun));
        EXPECT_EQ((*rootsReply)->as<DaemonResponse::Result>()->result.user, "user1001");
        ASSERT_TRUE(drive([&] { return engine->keptResult(alicesRun) != nullptr; }));
        const DaemonResponse read = resultFor(alicesRun, alice);
        ASSERT_TRUE(read.as<DaemonResponse::Result>());
        EXPECT_EQ(read.as<DaemonResponse::Result>()->result.fields.at("pin"), "1234");

        // The first agent was asked nothing more but a dismissal of the
        // dialog it showed, and took no answer from the fresh one.
        for (std::size_t index = askedBefore; index < first->pending->size(); ++index)
            EXPECT_EQ((*first->pending)[index].request.caseName(), "dismiss");
        if (c.showing && c.how == Return::newAgentAtOnce) {
            ASSERT_FALSE(first->pending->empty());
            EXPECT_EQ(first->pending->back().request.caseName(), "dismiss");
        }
        if (!c.hangs) {
            while (!first->pending->empty())
                first->answer(first->nextCase() == "present" ? consoleSwitchAnswer("too late")
                                                             : AgentResponse(AgentResponse::Ok{}));
            settle();
            EXPECT_EQ(engine->keptResult(rootsRun)->user, "user1001");
            EXPECT_EQ(engine->keptResult(alicesRun)->fields.at("pin"), "1234");
            EXPECT_FALSE(first->ended()) << "a live agent keeps its connection";
        }

        for (HandAgent* hand : {first.get(), fresh.get()}) {
            hand->link->close();
            engine->unregister(hand->link->id());
        }
        settle();
    }
}

} // namespace
