// What an agent that reconnects in a loop can make the daemon write: each
// newer agent takes the lanes and the dialog is presented to it again, but
// the lines this causes come at its user's rate, and a dialog's identifier
// of a megabyte is cut in every line that names it.

#include "EngineFixture.hpp"

#include "TallowickKit/Logging/FileLogSink.hpp"

#include <filesystem>
#include <map>
#include <string>

using namespace tallowick;
using tallowick::testing::HandAgent;

namespace {

using tallowick::testing::dialogFrom;

constexpr std::uint32_t churnUser = 1001;

asio::awaitable<void> showForChurnTest(Engine* engine, ShowRequest request, std::uint32_t uid = 0,
                                       std::shared_ptr<std::string> runID = nullptr)
{
    const DaemonResponse response = co_await engine->show(std::move(request), Caller{uid, 4711});
    if (const auto* queued = response.as<DaemonResponse::Queued>(); queued && runID)
        *runID = queued->runID;
}

ShowRequest churnDialog(const std::string& id)
{
    ShowRequest request;
    request.dialog = dialogFrom(R"({"ID": ")" + id + R"(", "Title": "From IT"})");
    request.wait = false;
    return request;
}

class AgentChurnLogTest : public tallowick::testing::EngineTest {
protected:
    // Answers the agent's readiness question, if asked, and waits until it
    // is asked to present.
    bool presentedTo(HandAgent& hand)
    {
        if (!drive([&] { return !hand.pending->empty(); }))
            return false;
        if (hand.nextCase() == "readiness")
            hand.answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
        return waitFor(hand, "present");
    }
    // How many lines begin alike, for a failure's message.
    std::string linesByTheirStart() const
    {
        std::map<std::string, std::size_t> counts;
        for (const std::string& line : log.lines())
            ++counts[line.substr(0, 60)];
        std::string text;
        for (const auto& [start, count] : counts)
            text += std::to_string(count) + " " + start + "\n";
        return text;
    }
};

TEST_F(AgentChurnLogTest, AnAgentReconnectingInALoopAddsABoundedNumberOfBytesToTheFileLog)
{
    const std::filesystem::path file = folder.path() / "logs" / "tallowick.log";
    auto sink = std::make_shared<FileLogSink>(file, 100 * 1024 * 1024, 1);
    log.log().addSink(sink);

    const std::string id(1024 * 1024, 'i');
    ShowRequest request;
    request.dialog = dialogFrom(R"({"ID": ")" + id + R"(", "Title": "From IT"})");
    request.wait = false;
    asio::co_spawn(context, showForChurnTest(engine.get(), std::move(request)), asio::detached);
    std::vector<std::unique_ptr<HandAgent>> agents;
    agents.push_back(agent(churnUser, SessionKind::aqua, false));
    ASSERT_TRUE(presentedTo(*agents.back())) << log.joined();
    sink->flush();
    const auto before = std::filesystem::file_size(file);

    // Ten minutes of a new agent every five seconds, each taking the
    // dialog from the one before.
    constexpr int reconnections = 120;
    for (int i = 0; i < reconnections; ++i) {
        clock.advance(5);
        agents.push_back(agent(churnUser, SessionKind::aqua, false));
        ASSERT_TRUE(presentedTo(*agents.back())) << i;
    }
    sink->flush();
    const auto added = std::filesystem::file_size(file) - before;

    // Six kinds of line (connected, lanes taken, run taken back, presented,
    // an old agent's late answer, an old agent closed for leaving its
    // dismissal unanswered), each ten at once and one a minute after:
    // 6 × (10 + 10 + 1) lines, none longer than a cut identifier and the
    // line around it.
    EXPECT_LE(added, 6u * 21 * 700) << "bytes added by " << reconnections << " reconnections; lines by their start:\n" << linesByTheirStart();
    EXPECT_GT(countLines("such lines left out before this one"), 0u);
    std::size_t presented = 0;
    for (const std::string& line : log.lines()) {
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
        if (line.starts_with("INFO Presenting '")) {
            ++presented;
            EXPECT_NE(line.find("iiii \u2026 (" + std::to_string(id.size() - longestPeerName) + " characters left out)'"),
                      std::string::npos)
                << line.substr(0, 200);
        }
    }
    EXPECT_GE(presented, 10u);
    EXPECT_LE(presented, 21u + 1);
}

// The console user's own agent answers each of its user's dialogs with a
// failure or a button of 8 KiB that no dialog has, and a newer agent takes
// a dialog back again and again, naming it as still on its screen: what
// each of these makes the daemon write comes at its user's rate, the
// agent's texts cut.
TEST_F(AgentChurnLogTest, WhatAnAgentAnswersOrStillShowsAddsLinesAtItsUsersRate)
{
    constexpr int dialogs = 24;
    auto hand = agent(churnUser, SessionKind::aqua, false);
    for (int i = 0; i < dialogs; ++i) {
        asio::co_spawn(context, showForChurnTest(engine.get(), churnDialog("d" + std::to_string(i)), churnUser),
                       asio::detached);
        ASSERT_TRUE(presentedTo(*hand)) << i << "\n" << log.joined();
        if (i % 2 == 0) {
            hand->answer(AgentResponse(AgentResponse::Error{std::string(8192, 'm')}));
            continue;
        }
        RunResult pressed;
        pressed.outcome = RunOutcome::button;
        pressed.button = std::string(8192, 'b');
        hand->answer(AgentResponse(AgentResponse::Result{pressed}));
    }
    settle();

    auto shown = std::make_shared<std::string>();
    asio::co_spawn(context, showForChurnTest(engine.get(), churnDialog("again"), 0, shown), asio::detached);
    std::vector<std::unique_ptr<HandAgent>> agents;
    clock.advance(1);
    agents.push_back(agent(churnUser, SessionKind::aqua, false));
    ASSERT_TRUE(presentedTo(*agents.back()));
    ASSERT_FALSE(shown->empty());
    for (int i = 0; i < dialogs; ++i) {
        clock.advance(1);
        agents.push_back(agent(churnUser, SessionKind::aqua, false, {*shown}));
        ASSERT_TRUE(presentedTo(*agents.back())) << i << "\n" << log.joined();
    }

    for (const char* start : {"ERROR Presentation failed (", "ERROR Agent result refused: ", "INFO Result: ",
                              "INFO Handing the run back"}) {
        std::size_t lines = 0;
        for (const std::string& line : log.lines())
            if (line.starts_with(start)) {
                ++lines;
                EXPECT_LT(line.size(), longestPeerText + 256) << line.substr(0, 200);
            }
        EXPECT_GE(lines, 10u) << start;
        EXPECT_LE(lines, 11u) << start << "; lines by their start:\n" << linesByTheirStart();
    }
}

}  // namespace
