// The configuration records that ride inside messages: they keep their
// document form (PascalCase keys) and come back equal.

#include "TallowickKit/IPC/Messages.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tallowick {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream file(std::string(TALLOWICK_FIXTURES) + "/model/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

template <class Message>
std::string decodeFailure(std::string_view bytes) {
    try {
        XPCCodec::decode<Message>(bytes);
    } catch (const PayloadError& error) {
        return error.what();
    }
    return "(decoded)";
}

Branding sampleBranding() {
    return readBranding(Reader(parseJSON(R"({
        "OrganizationName": "Copperfen IT",
        "Logo": {"Light": "/usr/share/copperfen/logo.png", "Dark": "/usr/share/copperfen/logo-dark.png"},
        "DefaultIcon": "bell",
        "AccentColor": "#336699",
        "AllowedMediaHosts": "*.example.org",
        "SupportText": {"en": "Call the desk", "de": "Rufen Sie an"},
        "SupportURL": "https://help.example.org"})")));
}

TEST(CarriedRecords, EveryFixtureDialogRoundTripsInsideAShowRequest) {
    const Value document = parseJSON(fixture("dialogs.json"));
    const ValueArray* dialogs = document.getMap()->find("Dialogs")->getArray();
    ASSERT_TRUE(dialogs);
    ASSERT_GE(dialogs->size(), 2u);
    for (const Value& source : *dialogs) {
        ShowRequest show;
        show.dialog = readDialog(Reader(source));
        show.wait = true;
        show.environment = {{"TALLOWICK_VAR_SITE", "Oslo"}};
        SCOPED_TRACE(show.dialog.id);
        const DaemonRequest request = DaemonRequest::Show{show};
        const std::string bytes = XPCCodec::encode(request);
        ASSERT_FALSE(bytes.empty());
        // The envelope is lower camel case, the dialog keeps its document keys.
        EXPECT_NE(bytes.find(R"("dialog":{"ID":)"), std::string::npos) << bytes;
        EXPECT_EQ(XPCCodec::decode<DaemonRequest>(bytes), request);
    }
}

TEST(CarriedRecords, AShownDialogIsReadLenientlyAndStrictlyWhereTheModelIs) {
    // Defaults apply and an identifier is made up, as for a document.
    const DaemonRequest request = XPCCodec::decode<DaemonRequest>(
        R"({"show":{"_0":{"dialog":{"Title":"Hi"},"wait":false,"environment":{}}}})");
    const Dialog& dialog = request.as<DaemonRequest::Show>()->request.dialog;
    EXPECT_TRUE(dialog.id.starts_with("cli-")) << dialog.id;
    EXPECT_EQ(dialog.priority, Priority::normal);
    EXPECT_EQ(dialog.title, LocalizedText("Hi"));

    // What the dialog reader refuses, the message refuses, at the dialog's path.
    const std::string failure = decodeFailure<DaemonRequest>(
        R"({"show":{"_0":{"dialog":{"Title":"Hi","Style":"Fullscreen"},"wait":false,"environment":{}}}})");
    EXPECT_TRUE(failure.starts_with("show._0.dialog.Style")) << failure;
    EXPECT_NE(decodeFailure<DaemonRequest>(R"({"show":{"_0":{"dialog":[],"wait":false,"environment":{}}}})"),
              "(decoded)");
}

TEST(CarriedRecords, APresentRequestCarriesBrandingAndScriptsInDocumentForm) {
    PresentRequest present;
    present.branding = sampleBranding();
    Script script;
    script.id = "notify";
    script.runAs = ScriptRunAs::user;
    script.content = "#!/bin/sh\necho \"$1\"\n";
    script.timeoutSeconds = 30;
    script.arguments = {"{{user.name}}"};
    present.userScripts = {script};
    present.respectBusy = false;
    present.busyMaxMinutes = 240;
    const AgentRequest request = AgentRequest::Present{present};
    const std::string bytes = XPCCodec::encode(request);
    EXPECT_NE(bytes.find(R"("OrganizationName":"Copperfen IT")"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("AllowedMediaHosts":["*.example.org"])"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find(R"("busyMaxMinutes":240)"), std::string::npos) << bytes;
    EXPECT_EQ(XPCCodec::decode<AgentRequest>(bytes), request);

    // The empty branding of the command-line tool still travels as a map.
    const AgentRequest bare = AgentRequest::Present{PresentRequest{}};
    EXPECT_EQ(XPCCodec::decode<AgentRequest>(XPCCodec::encode(bare)), bare);
}

TEST(CarriedRecords, APresentRequestNeedsAllFiveMembers) {
    const std::string full =
        R"({"present":{"_0":{"run":{},"branding":{},"userScripts":[],"respectBusy":true,"busyMaxMinutes":5}}})";
    EXPECT_EQ(decodeFailure<AgentRequest>(full), "(decoded)");
    for (const char* member : {"\"run\":{},", "\"branding\":{},", "\"userScripts\":[],", "\"respectBusy\":true,",
                               ",\"busyMaxMinutes\":5"}) {
        SCOPED_TRACE(member);
        std::string json = full;
        json.erase(json.find(member), std::string_view(member).size());
        EXPECT_NE(decodeFailure<AgentRequest>(json), "(decoded)") << json;
    }
}

TEST(CarriedRecords, ReadinessPrioritiesAreTheExactRawTexts) {
    struct Case {
        const char* text;
        std::optional<Priority> expected;
    };
    const Case cases[] = {
        {"low", Priority::low},   {"normal", Priority::normal}, {"high", Priority::high},
        {"critical", Priority::critical}, {"Critical", std::nullopt}, {"", std::nullopt},
        {"urgent", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string json = std::string(R"({"readiness":{"priority":")") + c.text +
                                 R"(","graceSeconds":60,"respectBusy":true}})";
        if (c.expected) {
            const AgentRequest request = XPCCodec::decode<AgentRequest>(json);
            EXPECT_EQ(request.as<AgentRequest::ReadinessQuestion>()->priority, *c.expected);
            EXPECT_EQ(XPCCodec::encode(request), json);
        } else {
            EXPECT_EQ(decodeFailure<AgentRequest>(json), std::string("readiness.priority: Unknown priority '") +
                                                             c.text + "'");
        }
    }
}

TEST(CarriedRecords, DatesGivenAsTextReadThroughTheFlexibleForms) {
    const std::string event =
        R"({"log":{"_0":{"level":"info","category":"agent","message":"m","process":"p","date":DATE}}})";
    auto decode = [&](const std::string& date) {
        std::string json = event;
        json.replace(json.find("DATE"), 4, date);
        return json;
    };
    // 2026-01-01T00:00:00Z is 788,918,400 s after the reference date.
    EXPECT_EQ(XPCCodec::decode<DaemonRequest>(decode(R"("2026-01-01T00:00:00Z")")).as<DaemonRequest::Log>()->event.date,
              Date{788918400.0});
    EXPECT_EQ(
        XPCCodec::decode<DaemonRequest>(decode(R"("2026-01-01T01:00:00.5+01:00")")).as<DaemonRequest::Log>()->event.date,
        Date{788918400.5});
    EXPECT_EQ(decodeFailure<DaemonRequest>(decode(R"("2026-13-01T00:00:00Z")")),
              "log._0.date: Invalid date 2026-13-01T00:00:00Z");
    EXPECT_EQ(decodeFailure<DaemonRequest>(decode(R"(" 2026-01-01T00:00:00Z")")),
              "log._0.date: Invalid date  2026-01-01T00:00:00Z");
    EXPECT_EQ(decodeFailure<DaemonRequest>(decode(R"("")")), "log._0.date: Invalid date ");
}

} // namespace
} // namespace tallowick
