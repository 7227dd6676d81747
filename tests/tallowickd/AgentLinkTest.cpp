// One agent's link: what a send reports, and when the link counts as
// broken. The agent is the test's end of a socket pair.

#include "EngineFixture.hpp"

#include "tallowickd/Ledger.hpp"
#include "tallowickd/ReplyPayload.hpp"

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

// A reply that would take many times its size to read (a short text can
// stand for a large tree) is no reply: it reads as an invalid one, and the
// link goes on. One of the same size made of text reads.
TEST_F(AgentLinkTest, AReplyThatTakesTooMuchToReadIsInvalid)
{
    auto hand = agent(1001);
    // Its pings are answered below, by hand.
    hand->hang();
    // Reading its replies is charged to its user among the agents, who may
    // hold 16 MiB: the text takes four times its size at the most to read,
    // the numbers take more than twenty.
    const auto ledger = Ledger::create({.bytesPerAgentUser = 16 * 1024 * 1024});
    auto place = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    ASSERT_TRUE(place && place->becomeAgent());
    hand->link->chargeTo(*ledger->charge(place->account(), 0));
    struct Case {
        std::string name;
        std::string reply;
        bool reads;
    };
    std::string numbers = R"({"ok":{"_padding":[)";
    while (numbers.size() < 2 * 1024 * 1024)
        numbers += "0,";
    numbers += "0]}}";
    const Case cases[] = {
        {"two megabytes of small numbers", numbers, false},
        {"two megabytes of text", R"({"ok":{"_padding":")" + std::string(2 * 1024 * 1024, 'x') + R"("}})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<AgentLink::Exchange> answered;
        auto ping = [&]() -> asio::awaitable<void> {
            AgentRequest request(AgentRequest::Ping{});
            answered = co_await hand->link->exchange(std::move(request));
        };
        asio::co_spawn(context, ping(), asio::detached);
        ASSERT_TRUE(waitFor(*hand, "ping"));
        hand->pending->front().reply.send(c.reply);
        hand->pending->pop_front();
        ASSERT_TRUE(drive([&] { return answered.has_value(); }, std::chrono::seconds(60)));
        EXPECT_EQ(answered->delivery, AgentLink::Delivery::answered);
        if (c.reads) {
            EXPECT_TRUE(answered->response.as<AgentResponse::Ok>());
        } else {
            ASSERT_TRUE(answered->response.as<AgentResponse::Error>());
            EXPECT_EQ(answered->response.as<AgentResponse::Error>()->message, "invalid agent reply");
        }
        EXPECT_FALSE(hand->link->broken());
        EXPECT_EQ(ledger->chargedBytes(), 0u) << "what reading it took is given back";
    }
}

// A person's answer is read within what its dialog allows a reply of its
// size, whatever the reply's size alone would suggest: many fields of one
// character each, ten text fields of 1 MiB, one of a thousand options
// come back whole, charged to the agent's user
// whatever it holds and given back once read. An answer carrying entries
// the dialog does not have takes more than it allows, and is invalid.
TEST_F(AgentLinkTest, APersonsAnswerIsReadWithinWhatItsDialogAllows)
{
    auto hand = agent(1001);
    hand->hang();
    const auto ledger = Ledger::create({});
    auto place = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    ASSERT_TRUE(place && place->becomeAgent());
    hand->link->chargeTo(*ledger->charge(place->account(), 0));
    constexpr std::size_t mebibyte = 1024 * 1024;
    struct Case {
        std::string name;
        std::size_t fields;
        FieldType type;
        std::size_t options;       // of each choice
        std::size_t valueBytes;    // of each text; a choice's last option
        std::size_t strangers = 0; // entries for fields the dialog lacks
    };
    const Case cases[] = {
        {"150 text fields of one character", 150, FieldType::text, 0, 1},
        {"1,500 text fields of one character", 1500, FieldType::text, 0, 1},
        {"1,500 checkboxes", 1500, FieldType::checkbox, 0, 5},
        {"ten text fields of 1 MiB", 10, FieldType::text, 0, mebibyte},
        {"a list of 1,000 options", 1, FieldType::dropdown, 1000, 0},
        {"one field, and 20,000 the dialog lacks", 1, FieldType::text, 0, 1, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialog form("form", LocalizedText("Tell us"));
        RunResult answer;
        answer.runID = "9C4A1D2E-0000-4000-8000-000000000001";
        answer.dialogID = form.id;
        answer.outcome = RunOutcome::button;
        answer.button = "button1";
        for (std::size_t i = 0; i < c.fields; ++i) {
            Field field("f" + std::to_string(i), c.type, LocalizedText("Field"));
            for (std::size_t o = 0; o < c.options; ++o)
                field.options.emplace_back("option " + std::to_string(o));
            answer.fields[field.id] = c.options > 0 ? field.options.back().value
                                      : c.type == FieldType::checkbox ? "false"
                                                                      : std::string(c.valueBytes, static_cast<char>('a' + i % 26));
            form.fields.push_back(std::move(field));
        }
        for (std::size_t i = 0; i < c.strangers; ++i)
            answer.fields["x" + std::to_string(i)] = "1";
        const QueuedRun run(answer.runID, form, std::nullopt, 0, std::nullopt, Date{});
        std::optional<AgentLink::Exchange> answered;
        auto awaited = std::make_shared<bool>(true);
        auto present = [&]() -> asio::awaitable<void> {
            // Made before it is awaited: a temporary inside co_await is
            // destroyed twice by this compiler.
            AgentRequest request(AgentRequest::Ping{});
            asio::awaitable<AgentLink::Exchange> exchange =
                hand->link->exchange(std::move(request), nullptr, AgentLink::Answer{answerRoom(run), awaited});
            answered = co_await std::move(exchange);
        };
        asio::co_spawn(context, present(), asio::detached);
        ASSERT_TRUE(waitFor(*hand, "ping"));
        hand->pending->front().reply.send(XPCCodec::encode(AgentResponse(AgentResponse::Result{answer})));
        hand->pending->pop_front();
        ASSERT_TRUE(drive([&] { return answered.has_value(); }, std::chrono::seconds(120)));
        EXPECT_EQ(answered->delivery, AgentLink::Delivery::answered);
        const auto* result = answered->response.as<AgentResponse::Result>();
        if (c.strangers == 0) {
            ASSERT_TRUE(result) << XPCCodec::encode(answered->response).substr(0, 200);
            EXPECT_TRUE(result->result == answer) << "the answer came back changed";
        } else {
            ASSERT_TRUE(answered->response.as<AgentResponse::Error>());
            EXPECT_EQ(answered->response.as<AgentResponse::Error>()->message, "invalid agent reply");
        }
        answered.reset();
        EXPECT_EQ(ledger->chargedBytes(), 0u) << "what reading it took is given back";
    }
}

} // namespace
