// One agent's link: what a send reports, and when the link counts as
// broken. The agent is the test's end of a socket pair.

#include "EngineFixture.hpp"

#include "TallowickKit/IPC/Frame.hpp"

#include <gtest/gtest.h>

using namespace tallowick;

namespace {

using AgentLinkTest = tallowick::testing::EngineTest;

// A request over what one message carries fails alone and the connection
// goes on serving; only a connection that has ended breaks the link.
TEST_F(AgentLinkTest, OnlyAnEndedConnectionBreaksTheLink)
{
    auto hand = agent(1001);
    const std::string huge(maxFramePayload, 'x');

    // Writing 16 MiB takes a while under the sanitizers on a busy machine.
    const AgentLink::Exchange tooLarge =
        run(hand->link->exchange(AgentRequest(AgentRequest::Dismiss{huge})), std::chrono::seconds(120));
    EXPECT_EQ(tooLarge.delivery, AgentLink::Delivery::tooLarge);
    ASSERT_TRUE(tooLarge.response.as<AgentResponse::Error>());
    EXPECT_EQ(tooLarge.response.as<AgentResponse::Error>()->message,
              "Request too large for the agent: 17 MiB (at most 16 MiB)");
    EXPECT_FALSE(hand->link->broken());
    EXPECT_TRUE(hand->pending->empty()) << "nothing of it reached the agent";

    // The same connection still carries a request and its reply.
    std::optional<AgentLink::Exchange> dismissed;
    auto dismiss = [&]() -> asio::awaitable<void> {
        // Named first: a temporary inside co_await is destroyed twice by
        // this compiler.
        AgentRequest request(AgentRequest::Dismiss{"RUN-1"});
        dismissed = co_await hand->link->exchange(std::move(request));
    };
    asio::co_spawn(context, dismiss(), asio::detached);
    ASSERT_TRUE(waitFor(*hand, "dismiss"));
    hand->answer(AgentResponse(AgentResponse::Ok{}));
    ASSERT_TRUE(drive([&] { return dismissed.has_value(); }));
    EXPECT_EQ(dismissed->delivery, AgentLink::Delivery::answered);
    EXPECT_TRUE(dismissed->response.as<AgentResponse::Ok>());
    EXPECT_FALSE(hand->link->broken());

    hand->connection->close();
    const AgentLink::Exchange ended = run(hand->link->exchange(AgentRequest(AgentRequest::Ping{})));
    EXPECT_EQ(ended.delivery, AgentLink::Delivery::connectionEnded);
    ASSERT_TRUE(ended.response.as<AgentResponse::Error>());
    EXPECT_EQ(ended.response.as<AgentResponse::Error>()->message.rfind("agent connection: ", 0), 0u);
    EXPECT_TRUE(hand->link->broken());
    EXPECT_EQ(engine->agentFor(Lane::user, ConsoleUser{"alice", 1001, 1001}), nullptr);
}

} // namespace
