// Whose media the engine prepares: a one-off dialog of an unprivileged user
// is that user's, so what it made the cache write is gone once its
// presentation is over, and its digest cannot delete the administrator's
// cached copy; root's dialogs are the administrator's.

#include "EngineFixture.hpp"

#include "TallowickKit/Media/MediaManager.hpp"
#include "TallowickKit/Model/Base64.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace tallowick;

namespace {

namespace fs = std::filesystem;

using tallowick::testing::dialogFrom;

class EngineMediaOwnerTest : public tallowick::testing::EngineTest {
protected:
    std::string showQueued(const Dialog& dialog, std::uint32_t uid)
    {
        ShowRequest request;
        request.dialog = dialog;
        request.wait = false;
        const DaemonResponse queued = run(engine->show(std::move(request), Caller{uid, 4711}));
        const auto* runID = queued.as<DaemonResponse::Queued>();
        if (!runID)
            throw std::runtime_error("not queued: " + XPCCodec::encode(queued));
        return runID->runID;
    }
    // The run's stored result, once there is one.
    RunResult resultOf(const std::string& runID)
    {
        std::optional<RunResult> stored;
        drive([&] {
            const DaemonResponse answer = run(engine->result(runID, Caller{0, 1}));
            if (const auto* result = answer.as<DaemonResponse::Result>())
                stored = result->result;
            return stored.has_value();
        });
        if (!stored)
            throw std::runtime_error("no result; log:\n" + log.joined());
        return *stored;
    }
    // Presents one dialog on `hand` and answers it with its first button.
    void presentAndAnswer(tallowick::testing::HandAgent& hand, const std::function<void(const PresentRequest&)>& look)
    {
        ASSERT_TRUE(waitFor(hand, "readiness"));
        hand.answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
        presentAndAnswerPresented(hand, look);
    }
    // The same once the agent was found ready.
    void presentAndAnswerPresented(tallowick::testing::HandAgent& hand,
                                   const std::function<void(const PresentRequest&)>& look = {})
    {
        ASSERT_TRUE(waitFor(hand, "present"));
        if (look)
            look(hand.pending->front().request.as<AgentRequest::Present>()->request);
        RunResult pressed;
        pressed.outcome = RunOutcome::button;
        pressed.button = "ok";
        hand.answer(AgentResponse(AgentResponse::Result{pressed}));
    }
};

const char* const pictureDialog = R"({"ID": "picture", "Title": "t",
  "Media": [{"Kind": "image", "Source": {"Data": "%s", "Type": "png"}}],
  "Buttons": [{"ID": "ok", "Label": "OK"}]})";

std::string withData(const std::string& base64)
{
    std::string json = pictureDialog;
    json.replace(json.find("%s"), 2, base64);
    return json;
}

TEST_F(EngineMediaOwnerTest, a_users_inline_media_goes_when_its_presentation_is_over)
{
    auto hand = agent(1001);
    struct Case {
        const char* what;
        std::uint32_t uid;
        std::string base64;  // distinct bytes for each case
        std::string bytes;
        bool stays;
    };
    const Case cases[] = {
        {"the console user's dialog", 1001, "dXNlcidz", "user's", false},
        {"root's dialog", 0, "cm9vdCdz", "root's", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
        const fs::path file = paths.media() / ("inline-" + MediaManager::sha256(bytes) + ".png");
        const std::string runID = showQueued(dialogFrom(withData(c.base64)), c.uid);
        presentAndAnswer(*hand, [&](const PresentRequest& request) {
            ASSERT_EQ(request.run.dialog.media.size(), 1u);
            EXPECT_EQ(request.run.dialog.media[0].source, MediaRef::path(file.string()));
            EXPECT_TRUE(fs::exists(file)) << "the agent is shown a file that is there";
        });
        EXPECT_EQ(resultOf(runID).exitCode, 0);
        // The next presentation prepares its media after the last one's hold
        // was given back.
        showQueued(dialogFrom(R"({"ID": "next", "Title": "t", "Buttons": [{"ID": "ok", "Label": "OK"}]})"),
                   1001);
        presentAndAnswer(*hand, [](const PresentRequest&) {});
        EXPECT_EQ(fs::exists(file), c.stays);
    }
}

// A user's digest that does not match the administrator's cached copy used
// to delete it; now the user's run fails with the media error and the copy
// stays as it was.
TEST_F(EngineMediaOwnerTest, a_users_digest_leaves_the_cached_copy)
{
    configureDocument(R"({"Branding": {"AllowedMediaHosts": ["localhost"]}})");
    auto hand = agent(1001);
    const std::string address = "https://localhost:1/logo.png";
    const fs::path cached =
        MediaManager::create(context.get_executor(), paths.media())->cachePath(*URL::parse(address));
    fs::create_directories(paths.media());
    {
        std::ofstream out(cached);
        out << "the administrator's logo";
    }
    const std::string runID = showQueued(
        dialogFrom(R"({"ID": "logo", "Title": "t", "Media": [{"Kind": "image", "Source":
            {"URL": ")" + address + R"(", "SHA256": ")" + std::string(64, 'a') + R"("}}]})"),
        1001);
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
    const RunResult failed = resultOf(runID);
    EXPECT_EQ(failed.exitCode, 40);
    EXPECT_EQ(failed.message, std::optional<std::string>("SHA256 mismatch: " + address));
    EXPECT_EQ(readFile(cached), "the administrator's logo");
    EXPECT_TRUE(hand->pending->empty()) << "nothing was presented";
}

// What one user's dialogs may keep in the media cache is known when its
// media are prepared: a dialog over it ends at once with exit 40 and the
// bound named, its waiting caller told, never tried again later like a
// download that failed. A dialog of 64 files, the most, is shown.
TEST_F(EngineMediaOwnerTest, a_users_bound_on_media_files_ends_the_run_at_once)
{
    auto hand = agent(1001);
    auto dialogWith = [](std::size_t files) {
        std::string media;
        for (std::size_t i = 0; i < files; ++i) {
            const std::string text = "picture " + std::to_string(i);
            media += std::string(media.empty() ? "" : ",") + R"({"Kind": "image", "Source": {"Data": ")" +
                     base64Encode(Bytes(text.begin(), text.end())) + R"(", "Type": "png"}})";
        }
        return dialogFrom(R"({"ID": "album", "Title": "t", "Media": [)" + media + "]}");
    };
    struct Case {
        std::size_t files;
        std::int32_t exitCode;
    };
    for (const Case c : {Case{65, 40}, Case{64, 0}}) {
        SCOPED_TRACE(c.files);
        std::optional<DaemonResponse> reply;
        auto ask = [](Engine* engine, Dialog dialog, std::optional<DaemonResponse>* reply) -> asio::awaitable<void> {
            ShowRequest request;
            request.dialog = std::move(dialog);
            request.wait = true;
            *reply = co_await engine->show(std::move(request), Caller{1001, 4711});
        };
        asio::co_spawn(context, ask(engine.get(), dialogWith(c.files), &reply), asio::detached);
        ASSERT_TRUE(waitFor(*hand, "readiness"));
        hand->answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
        if (c.exitCode == 0)
            presentAndAnswerPresented(*hand);
        // No time passes: the answer comes at once.
        ASSERT_TRUE(drive([&] { return reply.has_value(); })) << log.joined();
        const auto* result = reply->as<DaemonResponse::Result>();
        ASSERT_TRUE(result) << XPCCodec::encode(*reply);
        EXPECT_EQ(result->result.exitCode, c.exitCode);
        if (c.exitCode == 40) {
            EXPECT_NE(result->result.message.value_or("").find("more than the 64 one user may keep"), std::string::npos)
                << result->result.message.value_or("");
        }
    }
}

}  // namespace
