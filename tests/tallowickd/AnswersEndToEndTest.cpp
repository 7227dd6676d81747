// Ordinary use at the edges, through the real daemon, the real tool and an
// agent that answers as a person would: many fields, long texts, a dialog
// queued by root for an agent that comes later. Every answer a person gave
// reaches its caller, intact.

#include "DaemonEndToEndSupport.hpp"

#include "Support/AnsweringAgent.hpp"
#include "Support/ByteSizes.hpp"
#include "Support/Polling.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tallowick;
using tallowick::test::DaemonHarness;

namespace {

using namespace std::chrono_literals;

using tallowick::test::mebibyte;
// The console user of the harness, whose person answers.
constexpr unsigned answeringUID = 1001;

// What the person types into a field: a text area gets `bytes` bytes, with
// line breaks and quotes as typed text has; another field a short text.
std::string typedAnswer(const Field& field, std::size_t bytes)
{
    if (field.type != FieldType::textarea)
        return "value of " + field.id;
    return test::typedText(bytes);
}

// An agent of the console user's whose person answers every field of every dialog.
std::unique_ptr<test::AnsweringAgent> answeringPerson(DaemonHarness& daemon, std::size_t textAreaBytes)
{
    auto agent = std::make_unique<test::AnsweringAgent>(
        daemon.socketPath(), answeringUID,
        test::AnsweringAgent::fillingEveryField(
            [textAreaBytes](const PresentRequest&, const Field& field) { return typedAnswer(field, textAreaBytes); }));
    EXPECT_TRUE(agent->waitUntilAcknowledged(60s)) << agent->trouble();
    return agent;
}

std::string answerFormJSON(std::size_t textFields, bool textArea, bool critical)
{
    std::string fields;
    for (std::size_t i = 0; i < textFields; ++i)
        fields += (fields.empty() ? "" : ",") + std::string(R"({"ID":"f)") + std::to_string(i) +
                  R"(","Type":"text","Label":"Field","Report":true})";
    if (textArea)
        fields += (fields.empty() ? "" : ",") + std::string(R"({"ID":"notes","Type":"textarea","Label":"Notes","Report":true})");
    return R"({"ID":"form","Title":"Tell us",)" + std::string(critical ? R"("Priority":"critical",)" : "") +
           R"("Fields":[)" + fields + R"(],"Buttons":[{"ID":"ok","Label":"OK","Role":"primary"}]})";
}

// The fields of a result as the tool printed it.
std::map<std::string, std::string> printedAnswerFields(const std::string& out)
{
    std::map<std::string, std::string> fields;
    const Value json = parseJSON(out);
    const ValueMap* result = json.getMap();
    const Value* found = result ? result->find("fields") : nullptr;
    const ValueMap* map = found ? found->getMap() : nullptr;
    if (!map)
        return fields;
    for (const auto& entry : *map)
        if (const std::string* text = entry.value.getText())
            fields[std::string(entry.key)] = *text;
    return fields;
}

// A form of 150 fields, and one text area of 1 MiB and of 8 MiB (ten times
// and eighty times what a long report takes), answered and printed intact,
// for the console user's `show` and root's; a waiting critical form
// answered with 1.5 MB, read back with `tallowick result` after a
// `show --no-wait`.
TEST(AnswersEndToEnd, LargeAnswersReachTheirCallersIntact)
{
    REQUIRE_HARNESS();
    struct Case {
        std::string name;
        std::size_t textFields;
        std::size_t textAreaBytes;  // 0: none
        unsigned caller;
        bool noWait;
    };
    const Case cases[] = {
        {"a form of 150 fields", 150, 0, answeringUID, false},
        {"a text area of 1 MiB", 0, mebibyte, answeringUID, false},
        {"a text area of 8 MiB, root's", 0, 8 * mebibyte, 0, false},
        {"a critical form of 1.5 MB read back", 20, 1500 * 1000, answeringUID, true},
    };
    DaemonHarness daemon;
    daemon.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = answeringPerson(daemon, c.textAreaBytes);
        const std::filesystem::path file = daemon.userHome(answeringUID) / "form.json";
        std::ofstream(file) << answerFormJSON(c.textFields, c.textAreaBytes > 0, c.noWait);
        std::vector<std::string> arguments{"show", "--config", file.string()};
        if (c.noWait)
            arguments.push_back("--no-wait");
        test::ChildResult shown = daemon.cli(arguments, c.caller);
        ASSERT_EQ(shown.status, 0) << shown.err.substr(0, 400) << shown.out.substr(0, 400);
        if (c.noWait) {
            std::string runID = shown.out.substr(0, shown.out.find('\n'));
            ASSERT_TRUE(test::waitUntil(
                [&] {
                    shown = daemon.cli({"result", runID}, c.caller);
                    return shown.status == 0 && shown.out.find("\"fields\"") != std::string::npos;
                },
                120s))
                << shown.status << " " << shown.err.substr(0, 400);
        }
        const std::map<std::string, std::string> fields = printedAnswerFields(shown.out);
        EXPECT_EQ(fields.size(), c.textFields + (c.textAreaBytes > 0 ? 1 : 0));
        for (std::size_t i = 0; i < c.textFields; ++i)
            EXPECT_EQ(fields.count("f" + std::to_string(i)) ? fields.at("f" + std::to_string(i)) : "(none)",
                      "value of f" + std::to_string(i));
        if (c.textAreaBytes > 0) {
            ASSERT_TRUE(fields.count("notes"));
            EXPECT_EQ(fields.at("notes").size(), c.textAreaBytes);
            EXPECT_TRUE(fields.at("notes") == typedAnswer(Field("notes", FieldType::textarea, LocalizedText("N")),
                                                         c.textAreaBytes))
                << "the text area's value came back changed";
        }
        EXPECT_EQ(daemon.countLog("invalid agent reply"), 0u);
        agent->close();
        ASSERT_TRUE(daemon.waitForLog("Agent disconnected"));
    }
    EXPECT_TRUE(daemon.running());
}

// Root queues 21 dialogs of 15.9 MB while no agent is there: its own work,
// which is charged to nobody and holds no user back. The console user's
// agent then registers, and every dialog is shown and answered; meanwhile
// a user is answered.
TEST(AnswersEndToEnd, RootsQueuedDialogsWaitForTheAgentAndAreAllShown)
{
    REQUIRE_HARNESS();
    DaemonHarness daemon(test::DaemonHarnessOptions{.extraEnvironment = test::smallQuarantine()});
    daemon.start();
    const std::filesystem::path file = daemon.userHome(answeringUID) / "large.json";
    std::ofstream(file) << R"({"ID":"large","Title":"Read this","Message":")" << std::string(15'900'000, 'm')
                        << R"(","Buttons":[{"ID":"ok","Label":"OK","Role":"primary"}]})";
    std::vector<std::string> runIDs;
    for (int i = 0; i < 21; ++i) {
        const test::ChildResult queued = daemon.cli({"show", "--config", file.string(), "--no-wait"}, 0);
        ASSERT_EQ(queued.status, 0) << queued.err.substr(0, 400);
        runIDs.push_back(queued.out.substr(0, queued.out.find('\n')));
    }
    // A user is served meanwhile.
    const test::ChildResult status = daemon.cli({"status"}, 1002);
    EXPECT_EQ(status.status, 0) << status.out << status.err;

    auto agent = answeringPerson(daemon, 0);
    ASSERT_TRUE(test::waitUntil([&] { return agent->presented() == 21; }, 600s)) << agent->presented() << " shown";
    for (const std::string& runID : runIDs) {
        const test::ChildResult result = daemon.cli({"result", runID}, 0);
        EXPECT_EQ(result.status, 0) << runID << ": " << result.err;
        EXPECT_NE(result.out.find("\"button\""), std::string::npos) << result.out.substr(0, 300);
    }
    EXPECT_TRUE(daemon.running());
}

} // namespace
