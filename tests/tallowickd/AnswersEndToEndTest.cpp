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

// What the person types into a field: a text area gets `textAreaBytes`
// bytes, with line breaks and quotes as typed text has; another text field
// `textBytes` bytes, or a short text of its own; a choice its last option.
struct Typing {
    std::size_t textAreaBytes = 0;
    std::size_t textBytes = 0;

    std::string operator()(const Field& field) const
    {
        if (field.type == FieldType::textarea)
            return test::typedText(textAreaBytes);
        if (!field.options.empty())
            return field.options.back().value;
        if (textBytes == 1)
            return "1";
        if (textBytes > 0)
            return std::string(textBytes, static_cast<char>('a' + field.id.size() % 26));
        return "value of " + field.id;
    }
};

// An agent of the console user's whose person answers every field of every dialog.
std::unique_ptr<test::AnsweringAgent> answeringPerson(DaemonHarness& daemon, Typing typing = {})
{
    auto agent = std::make_unique<test::AnsweringAgent>(
        daemon.socketPath(), answeringUID,
        test::AnsweringAgent::fillingEveryField(
            [typing](const PresentRequest&, const Field& field) { return typing(field); }));
    EXPECT_TRUE(agent->waitUntilAcknowledged(60s)) << agent->trouble();
    return agent;
}

// A form of `textFields` text fields ("f0", "f1", …), a choice of
// `options` options ("choice") when there are any, and a text area
// ("notes") when asked for; and its fields as the agent sees them.
struct Form {
    std::string json;
    std::vector<Field> fields;
};
Form answerForm(std::size_t textFields, std::size_t options, bool textArea, bool critical)
{
    Form form;
    std::string fields;
    auto add = [&](std::string json, Field field) {
        fields += (fields.empty() ? "" : ",") + json;
        form.fields.push_back(std::move(field));
    };
    for (std::size_t i = 0; i < textFields; ++i)
        add(R"({"ID":"f)" + std::to_string(i) + R"(","Type":"text","Label":"Field","Report":true})",
            Field("f" + std::to_string(i), FieldType::text, LocalizedText("Field")));
    if (options > 0) {
        Field choice("choice", FieldType::dropdown, LocalizedText("Pick"));
        std::string list;
        for (std::size_t i = 0; i < options; ++i) {
            choice.options.emplace_back("option " + std::to_string(i));
            list += (list.empty() ? "" : ",") + std::string(R"({"Value":"option )") + std::to_string(i) +
                    R"(","Label":"Option )" + std::to_string(i) + R"("})";
        }
        add(R"({"ID":"choice","Type":"dropdown","Label":"Pick","Report":true,"Options":[)" + list + "]}",
            std::move(choice));
    }
    if (textArea)
        add(R"({"ID":"notes","Type":"textarea","Label":"Notes","Report":true})",
            Field("notes", FieldType::textarea, LocalizedText("Notes")));
    form.json = R"({"ID":"form","Title":"Tell us",)" + std::string(critical ? R"("Priority":"critical",)" : "") +
                R"("Fields":[)" + fields + R"(],"Buttons":[{"ID":"ok","Label":"OK","Role":"primary"}]})";
    return form;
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

// Forms as people fill them, and at ten times their ordinary size: 150 and
// 1,500 fields of one character each (many small values take more to read
// than a multiple of their text), ten text fields of 1 MiB, a list of 1,000
// options, one text area of 1 MiB and of 8 MiB (ten times and eighty times
// what a long report takes), answered and printed intact, for the console
// user's `show` and root's; a waiting critical form answered with 1.5 MB,
// read back with `tallowick result` after a `show --no-wait`.
TEST(AnswersEndToEnd, LargeAnswersReachTheirCallersIntact)
{
    REQUIRE_HARNESS();
    struct Case {
        std::string name;
        std::size_t textFields;
        std::size_t options;  // 0: no choice
        Typing typing;        // textAreaBytes 0: no text area
        unsigned caller;
        bool noWait;
    };
    const Case cases[] = {
        {"a form of 150 fields", 150, 0, {}, answeringUID, false},
        {"150 fields answered with one character", 150, 0, {.textBytes = 1}, answeringUID, false},
        {"1,500 fields answered with one character", 1500, 0, {.textBytes = 1}, answeringUID, false},
        {"ten text fields of 1 MiB", 10, 0, {.textBytes = mebibyte}, answeringUID, false},
        {"a list of 1,000 options", 0, 1000, {}, answeringUID, false},
        {"a text area of 1 MiB", 0, 0, {.textAreaBytes = mebibyte}, answeringUID, false},
        {"a text area of 8 MiB, root's", 0, 0, {.textAreaBytes = 8 * mebibyte}, 0, false},
        {"a critical form of 1.5 MB read back", 20, 0, {.textAreaBytes = 1500 * 1000}, answeringUID, true},
    };
    DaemonHarness daemon;
    daemon.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = answeringPerson(daemon, c.typing);
        const Form form = answerForm(c.textFields, c.options, c.typing.textAreaBytes > 0, c.noWait);
        const std::filesystem::path file = daemon.userHome(answeringUID) / "form.json";
        std::ofstream(file) << form.json;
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
        EXPECT_EQ(fields.size(), form.fields.size());
        std::size_t changed = 0;
        for (const Field& field : form.fields) {
            const auto found = fields.find(field.id);
            changed += found == fields.end() || found->second != c.typing(field);
        }
        EXPECT_EQ(changed, 0u) << "fields that came back changed or not at all";
        EXPECT_EQ(daemon.countLog("invalid agent reply"), 0u);
        EXPECT_EQ(daemon.countLog("will retry"), 0u);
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

    auto agent = answeringPerson(daemon);
    ASSERT_TRUE(test::waitUntil([&] { return agent->presented() == 21; }, 600s)) << agent->presented() << " shown";
    for (const std::string& runID : runIDs) {
        const test::ChildResult result = daemon.cli({"result", runID}, 0);
        EXPECT_EQ(result.status, 0) << runID << ": " << result.err;
        EXPECT_NE(result.out.find("\"button\""), std::string::npos) << result.out.substr(0, 300);
    }
    EXPECT_TRUE(daemon.running());
}

} // namespace
