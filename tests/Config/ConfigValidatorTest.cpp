// The configuration checks, read from real documents through the loader and
// the merge (one trusted source), so every case is what `tallowick validate`
// reports for that file.

#include "TallowickKit/Config/ConfigLoader.hpp"
#include "TallowickKit/Config/ConfigMerger.hpp"
#include "TallowickKit/Config/ConfigValidator.hpp"
#include "TallowickKit/Workflow/StatusReport.hpp"

#include "IssueTexts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallowick {
namespace {

// Loads the JSON and merges it as the single trusted source, so the merge runs the validator and
// its findings land in issues. std::get throws if the text does not load.
Configuration configurationOf(const std::string& json) {
    ConfigLoader::Loaded loaded = ConfigLoader::load(json, "json");
    return ConfigMerger::merge(
        {{ConfigSource{"com.copperfen.Tallowick", "/test.json", true}, std::get<ConfigDocument>(loaded)}});
}

using testing::texts;

// Texts of every issue, in the order the merge and validator recorded them.
std::vector<std::string> findingsOf(const std::string& json) { return texts(configurationOf(json).issues); }

// The findings of one dialog checked on its own against an empty
// configuration, as for a dialog file.
std::vector<std::string> dialogFindings(const std::string& json) {
    // Decodes a bare dialog object rather than a whole configuration.
    Dialog dialog = ConfigLoader::decodeDialogJSON(json);
    // An empty configuration has no scripts, no other dialogs and empty branding, so any reference
    // to these draws a finding.
    return texts(ConfigValidator::validate(dialog, Configuration::empty()));
}

// One table row: a label for the trace, the input, and the exact findings expected.
struct Case {
    const char* what;
    std::string json;
    std::vector<std::string> findings;
};

// Runs each case through the given function and compares whole vectors, so both the set and the
// order of findings are checked.
template <class F>
void expectFindings(const std::vector<Case>& cases, F findings) {
    for (const Case& c : cases) {
        // Names the failing case in gtest's output.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(findings(c.json), c.findings);
    }
}

// A document around one workflow "w" whose dialog "d" draws no finding.
std::string withWorkflow(const std::string& workflowKeys) {
    // workflowKeys is spliced in after the ID key, so it must be a comma-separated list of
    // key/value pairs with no trailing comma.
    return R"({"Dialogs":[{"ID":"d","Title":"T"}],"Workflows":[{"ID":"w",)" + workflowKeys + "}]}";
}
// One stage showing "d", a login trigger and a run limit. These are the three things whose absence
// draws findings.
const std::string quiet = R"("Stages":{"DialogID":"d"},"Triggers":"login","Completion":{"MaxRuns":1})";

TEST(ConfigValidator, an_empty_configuration_has_no_findings) {
    // The empty configuration has nothing to check and draws no finding.
    EXPECT_TRUE(ConfigValidator::validate(Configuration::empty()).empty());
}

// Past what one status reply is sure to list, the configuration still
// loads whole, and a warning names the limit: the 16 MiB of the reply, and
// how many rows of the usual size they hold.
TEST(ConfigValidator, more_workflows_than_a_status_reply_is_sure_to_list_draw_one_warning) {
    // Starts from the single quiet workflow "w".
    Configuration config = configurationOf(withWorkflow(quiet));
    const Workflow quietWorkflow = config.workflows.at("w");
    // Adds "w1" up to "w(max-1)", giving exactly maxSurelyListedWorkflows workflows.
    for (std::size_t i = 1; i < maxSurelyListedWorkflows; ++i) {
        Workflow copy = quietWorkflow;
        copy.id = "w" + std::to_string(i);
        config.workflows.emplace(copy.id, std::move(copy));
    }
    // At the limit itself there is no warning.
    EXPECT_TRUE(ConfigValidator::validate(config).empty());

    // One more workflow, under the new key "z", crosses the limit.
    config.workflows.emplace("z", quietWorkflow);
    // Exactly one warning, located at "Workflows", not one per extra workflow.
    EXPECT_EQ(texts(ConfigValidator::validate(config)),
              std::vector<std::string>{"[warning] Workflows: More workflows than one status reply is sure to list "
                                       "(16380): its 16 MiB hold about 16379 rows of 1 KiB; beyond what fits, "
                                       "`tallowick status` answers for one workflow at a time"});
}

TEST(ConfigValidator, workflow_stages_triggers_and_completion) {
    // The first case draws one finding per missing stage, trigger and completion rule, in that
    // order. Only a stage that is not last is warned about lacking "Until". Intervals of 59 and 60
    // show 60 as the lowest accepted. Weekdays 0 and 8 together give one finding. Bare "boot" and
    // "manual" pass. MaxRuns -1 counts as no limit. The duplicate "nope" is reported per list
    // entry, while "ok" matches the default button of a window without buttons. "a b" and "a/b"
    // map to one state file; the finding sits at "a/b" and names "a b", which sorts first because
    // a space precedes a slash.
    expectFindings(
        {
            {"no stages, no triggers, no completion rule", R"({"Workflows":[{"ID":"w"}]})",
             {"[error] Workflow.w: No Stages (or DialogID) defined",
              "[warning] Workflow.w: No Triggers; the workflow only runs via 'tallowick trigger'",
              "[warning] Workflow.w: No completion rule; the workflow never completes on its own"}},
            {"a quiet workflow", withWorkflow(quiet), {}},
            {"unknown dialog, and only a stage that is not last is warned about",
             withWorkflow(R"("Triggers":"login","Completion":{"MaxRuns":2},
                 "Stages":[{"DialogID":"x"},{"DialogID":"d"}])"),
             {"[error] Workflow.w.Stages[0]: Unknown DialogID 'x'",
              "[warning] Workflow.w.Stages[0]: Stage without 'Until' never escalates; later stages are "
              "unreachable"}},
            {"trigger parameters",
             withWorkflow(R"("Stages":{"DialogID":"d"},"Completion":{"MaxRuns":1},"Triggers":[
                 {"Type":"network"},{"Type":"schedule"},{"Type":"schedule","Interval":59},
                 {"Type":"schedule","Interval":60},{"Type":"calendar","Time":"24:00","Weekdays":[0,8]},
                 {"Type":"calendar","Time":"07:30","Weekdays":[1,7]},{"Type":"pathAppeared"},
                 {"Type":"appLaunched"},"boot","manual"])"),
             {"[error] Workflow.w: network trigger needs 'Match'",
              "[error] Workflow.w: schedule trigger needs 'Interval'",
              "[error] Workflow.w: schedule Interval must be at least 60 seconds",
              "[error] Workflow.w: calendar trigger needs 'Time' as HH:mm",
              "[error] Workflow.w: Weekdays use 1 (Sunday) … 7 (Saturday)",
              "[error] Workflow.w: pathAppeared trigger needs 'Path'",
              "[error] Workflow.w: appLaunched trigger needs 'BundleID'"}},
            {"an expiry date alone is a completion rule",
             withWorkflow(R"("Stages":{"DialogID":"d"},"Triggers":"login",
                 "Completion":{"ExpiresAt":"2030-01-01T00:00:00Z"})"),
             {}},
            {"a negative run limit is no limit",
             withWorkflow(R"("Stages":{"DialogID":"d"},"Triggers":"login","Completion":{"MaxRuns":-1})"),
             {"[warning] Workflow.w: No completion rule; the workflow never completes on its own"}},
            {"a condition required after a button needs the condition",
             withWorkflow(R"("Stages":{"DialogID":"d"},"Triggers":"login",
                 "Completion":{"ButtonIDs":["ok","nope","nope"],"RequireConditionAfterButton":true})"),
             {"[error] Workflow.w: RequireConditionAfterButton needs a Completion.Condition",
              "[warning] Workflow.w: Completion button 'nope' is not in any stage dialog",
              "[warning] Workflow.w: Completion button 'nope' is not in any stage dialog"}},
            {"a banner without buttons offers no default button",
             R"({"Dialogs":[{"ID":"b","Title":"T","Style":"banner"}],"Workflows":[{"ID":"w",
                 "Stages":{"DialogID":"b"},"Triggers":"login","Completion":{"ButtonIDs":"ok"}}]})",
             {"[warning] Workflow.w: Completion button 'ok' is not in any stage dialog"}},
            {"conditions are checked at the workflow, eligibility first, and completion actions after",
             withWorkflow(R"("Stages":{"DialogID":"d"},"Triggers":"login",
                 "Eligibility":{"Type":"fileExists"},"Completion":{"Condition":"missing"},
                 "OnComplete":[{"Type":"RunScript","ScriptID":"s"},{"Type":"OpenURL","URL":"relative/path"}])"),
             {"[error] Workflow.w: fileExists needs 'Path'", "[error] Workflow.w: Unknown condition 'missing'",
              "[error] Workflow.w.OnComplete: Unknown ScriptID 's'",
              "[error] Workflow.w.OnComplete: Invalid URL 'relative/path'"}},
            {"two identifiers that share a state file",
             R"({"Dialogs":[{"ID":"d","Title":"T"}],"Workflows":[
                 {"ID":"a b","Stages":{"DialogID":"d"},"Triggers":"login","Completion":{"MaxRuns":1}},
                 {"ID":"a/b","Stages":{"DialogID":"d"},"Triggers":"login","Completion":{"MaxRuns":1}}]})",
             {"[error] Workflow.a/b: Workflow ID 'a/b' shares the state file workflow-a_b.json with workflow "
              "'a b'"}},
        },
        findingsOf);
}

TEST(ConfigValidator, named_conditions_and_scripts) {
    // The leaf case needs one finding per leaf that lacks its parameter, in list order. The script
    // leaf with unknown "t" adds its own line. "s", onACPower, always and Not never draw nothing.
    // A self-reference gives one cycle finding, after the unknown reference. In the chain a→b→c→b,
    // "a" only reaches the cycle but is still reported; "d" is not. Script "both" gets two
    // findings; "ok" with only a path gets none.
    expectFindings(
        {
            {"every leaf type without its parameter, in leaf order",
             R"({"Scripts":{"ID":"s","Content":"true"},"Conditions":{"ID":"c","All":[
                 {"Type":"osVersion"},{"Type":"fileExists"},{"Type":"appInstalled"},
                 {"Type":"profileInstalled"},{"Type":"processRunning"},{"Type":"script"},
                 {"Type":"script","ScriptID":"t"},{"Type":"script","ScriptID":"s"},{"Type":"network"},
                 {"Type":"uptimeDays"},{"Type":"diskFreeGB"},{"Type":"batteryPercent"},
                 {"Type":"consoleUserIn"},{"Type":"onACPower"},{"Type":"always"},{"Not":{"Type":"never"}}]}})",
             {"[error] Condition.c: osVersion needs 'Value'", "[error] Condition.c: fileExists needs 'Path'",
              "[error] Condition.c: appInstalled needs 'BundleID' or 'Path'",
              "[error] Condition.c: profileInstalled needs 'Identifier'",
              "[error] Condition.c: processRunning needs 'Name'",
              "[error] Condition.c: script condition needs 'ScriptID'",
              "[error] Condition.c: Unknown ScriptID 't'", "[error] Condition.c: network condition needs 'Match'",
              "[error] Condition.c: uptimeDays needs 'Value'", "[error] Condition.c: diskFreeGB needs 'Value'",
              "[error] Condition.c: batteryPercent needs 'Value'",
              "[error] Condition.c: consoleUserIn needs 'Users'"}},
            {"a self reference is one cycle finding; a missing one no cycle",
             R"({"Conditions":[{"ID":"a","Any":["a","zz"]}]})",
             {"[error] Condition.a: Unknown condition 'zz'", "[error] Condition.a: Circular condition reference"}},
            {"every condition that reaches a cycle is reported",
             R"({"Conditions":[{"ID":"a","All":["b"]},{"ID":"b","All":["c"]},{"ID":"c","Not":"b"},
                 {"ID":"d","Type":"always"}]})",
             {"[error] Condition.a: Circular condition reference", "[error] Condition.b: Circular condition reference",
              "[error] Condition.c: Circular condition reference"}},
            {"scripts",
             R"({"Scripts":[{"ID":"both","Content":"x","Path":"/x","TimeoutSeconds":0},{"ID":"neither"},
                 {"ID":"ok","Path":"/bin/true"}]})",
             {"[error] Script.both: Exactly one of 'Content' or 'Path' is required",
              "[error] Script.both: TimeoutSeconds must be > 0",
              "[error] Script.neither: Exactly one of 'Content' or 'Path' is required"}},
        },
        findingsOf);
}

// Dialogs are listed last and workflows in reverse, so the expected order shows the validator
// sorting by itself.
TEST(ConfigValidator, groups_come_in_a_fixed_order_each_sorted_by_identifier) {
    std::vector<std::string> findings =
        findingsOf(R"({"Scripts":{"ID":"s"},"Conditions":{"ID":"c","Type":"fileExists"},
            "Workflows":[{"ID":"wb","Stages":{"DialogID":"d"},"Triggers":"login","Completion":{"MaxRuns":1}},
                         {"ID":"wa","Stages":{"DialogID":"d"},"Triggers":"login","Completion":{"MaxRuns":1}}],
            "Dialogs":[{"ID":"zz","Title":"T","TimeoutButtonID":"x"},{"ID":"Z","Title":"T","TimeoutButtonID":"x"}]})");
    // Groups run dialogs, workflows, conditions, scripts. Within a group, IDs sort in byte order:
    // "Z" before "zz", "wa" before "wb". Both workflows name dialog "d", which is not defined
    // here.
    EXPECT_EQ(findings, (std::vector<std::string>{
                            "[error] Dialog.Z: TimeoutButtonID 'x' is not a button",
                            "[error] Dialog.zz: TimeoutButtonID 'x' is not a button",
                            "[error] Workflow.wa.Stages[0]: Unknown DialogID 'd'",
                            "[error] Workflow.wb.Stages[0]: Unknown DialogID 'd'",
                            "[error] Condition.c: fileExists needs 'Path'",
                            "[error] Script.s: Exactly one of 'Content' or 'Path' is required",
                        }));
}

TEST(ConfigValidator, cycle_detection_does_not_walk_every_path) {
    // 40 conditions, each referring twice to the next: 2^40 paths, one
    // graph of 40 nodes.
    std::string json = R"({"Conditions":[)";
    // Condition c<i> lists c<i+1> twice under Any. The last one, c39, is a plain leaf, so there
    // are 40 nodes and no cycle.
    for (int i = 0; i < 40; ++i) {
        std::string next = "c" + std::to_string(i + 1);
        json += (i ? "," : "");
        json += i == 39 ? R"({"ID":"c39","Type":"always"})"
                        : R"({"ID":"c)" + std::to_string(i) + R"(","Any":[")" + next + R"(",")" + next + R"("]})";
    }
    json += "]}";
    // Loading alone runs cycle detection on all 40 conditions; the test only finishes if no path
    // is walked twice.
    Configuration config = configurationOf(json);
    // Every reference is known and acyclic, so no issue at all.
    EXPECT_TRUE(config.issues.empty());
    EXPECT_FALSE(ConfigValidator::detectCycle("c0", config));
    // Pointing c39 back at c0 closes a 40-node loop.
    config.conditions.insert_or_assign("c39", Condition::ref("c0"));
    EXPECT_TRUE(ConfigValidator::detectCycle("c0", config));
    // An ID with no condition behind it is reported as no cycle.
    EXPECT_FALSE(ConfigValidator::detectCycle("unknown", config));
}

TEST(ConfigValidator, dialog_checks_in_their_order) {
    // Cases are checked one dialog at a time. TimeoutButtonID "ok" is valid for a window's default
    // button but not for a banner. Five same-ID buttons give the count finding before the
    // uniqueness one, then fields. A textarea alone trips the banner text-field warning. For
    // fields, each field's rows come before the next: "r" gets both regex rows, "c" its regex
    // warning before the missing Options. Of the actions, Defer [15,0] and [-5] each give one
    // finding, "x:y" passes as a URL, and "s" is unknown in the empty configuration.
    expectFindings(
        {
            {"a window without buttons has a default ok button", R"({"ID":"d","Title":"T","TimeoutButtonID":"ok"})",
             {}},
            {"a banner without buttons has none",
             R"({"ID":"d","Title":"T","Style":"banner","TimeoutButtonID":"ok"})",
             {"[error] Dialog.d: TimeoutButtonID 'ok' is not a button"}},
            {"five buttons with one identifier",
             R"({"ID":"d","Title":"T","Buttons":[{"ID":"b","Label":"B"},{"ID":"b","Label":"B"},
                 {"ID":"b","Label":"B"},{"ID":"b","Label":"B"},{"ID":"b","Label":"B"}],
                 "Fields":[{"ID":"f","Label":"F"},{"ID":"f","Label":"F"}]})",
             {"[error] Dialog.d: At most 4 buttons are supported", "[error] Dialog.d: Button IDs must be unique",
              "[error] Dialog.d: Field IDs must be unique"}},
            {"full screen without buttons or time-out",
             R"({"ID":"d","Title":"T","Style":"fullscreen"})",
             {"[warning] Dialog.d: Fullscreen dialog without buttons or timeout gets a default OK button"}},
            {"full screen with a time-out", R"({"ID":"d","Title":"T","Style":"fullscreen","TimeoutSeconds":60})",
             {}},
            {"full screen whose buttons never close it",
             R"({"ID":"d","Title":"T","Style":"fullscreen","Buttons":[{"ID":"a","Label":"A","Closes":false}]})",
             {"[warning] Dialog.d: Fullscreen dialog without a closing button or timeout cannot be dismissed"}},
            {"the same with a time-out",
             R"({"ID":"d","Title":"T","Style":"fullscreen","TimeoutSeconds":30,
                 "Buttons":[{"ID":"a","Label":"A","Closes":false}]})",
             {}},
            {"a banner with a text area and two media items",
             R"({"ID":"d","Title":"T","Style":"banner","Icon":"sf:star",
                 "Fields":{"ID":"f","Label":"F","Type":"textarea"},
                 "Media":[{"Kind":"image","Source":"/a.png"},{"Kind":"image","Source":"/b.png"}]})",
             {"[warning] Dialog.d: Banners support at most one text field",
              "[warning] Dialog.d: Banners show only the first image"}},
            {"a banner with one text field", R"({"ID":"d","Title":"T","Style":"banner","Fields":{"ID":"f","Label":"F"}})",
             {}},
            {"a login-window notice with a button",
             R"({"ID":"d","Title":"T","Style":"loginwindow","Buttons":{"ID":"b","Label":"B"}})",
             {"[warning] Dialog.d: Login window notices are info-only; buttons and fields are ignored"}},
            {"a bare login-window notice", R"({"ID":"d","Title":"T","Style":"loginwindow"})", {}},
            {"fields, each with all its rows before the next",
             R"({"ID":"d","Title":"T","Fields":[{"ID":"r","Label":"R","Regex":"(["},
                 {"ID":"h","Label":"H","Regex":"^x$","Help":"x"},{"ID":"e","Label":"E","Regex":"","Help":"x"},
                 {"ID":"c","Label":"C","Type":"dropdown","Regex":"a"},
                 {"ID":"o","Label":"O","Type":"radio","Options":["a"]},
                 {"ID":"s","Label":"S","Type":"secure","Report":true},{"ID":"q","Label":"Q","Type":"secure"}]})",
             {"[error] Dialog.d.Fields.r: Invalid Regex",
              "[warning] Dialog.d.Fields.r: Regex without Help or Info: explain the expected format to the user",
              "[warning] Dialog.d.Fields.c: Regex without Help or Info: explain the expected format to the user",
              "[error] Dialog.d.Fields.c: dropdown needs Options",
              "[error] Dialog.d.Fields.s: Secure fields can never be reported"}},
            {"media against the empty branding, then web media, then button actions",
             R"({"ID":"d","Title":"T","Icon":"http://cdn.example/i.png",
                 "Media":[{"Kind":"web","Source":"/local.html"}],
                 "Buttons":[{"ID":"b","Label":"B","Actions":[{"Type":"OpenSettings","Pane":"nowhere"},
                     {"Type":"Defer","Options":[-5]},{"Type":"Defer","Options":[15,0]},{"Type":"OpenURL","URL":"x:y"},
                     {"Type":"RunScript","ScriptID":"s"}]}]})",
             {"[error] Dialog.d: Media URL must use https: http://cdn.example/i.png",
              "[error] Dialog.d: Media host 'cdn.example' is not in Branding.AllowedMediaHosts",
              "[error] Dialog.d: Web media must use a URL source",
              "[error] Dialog.d.Buttons.b: Unknown settings pane 'nowhere'",
              "[error] Dialog.d.Buttons.b: Defer Options must be positive minutes",
              "[error] Dialog.d.Buttons.b: Defer Options must be positive minutes",
              "[error] Dialog.d.Buttons.b: Unknown ScriptID 's'"}},
        },
        dialogFindings);
}

TEST(ConfigValidator, action_checks_yield_at_most_one_finding_each) {
    // An empty option list cannot come through the loader (it is pruned and
    // the default options apply), but a record built in code can hold one.
    std::vector<Action> actions = {Action::Deferral{{}}, Action::OpenURL{"https://ok.example/x"},
                                   Action::OpenURL{"not a url at all"}, Action::OpenSettings{"general"},
                                   Action::RunScript{"s"}, Action::JamfPolicy{""}};
    // An empty configuration plus script "s", so RunScript "s" resolves.
    Configuration config = Configuration::empty();
    config.scripts.emplace("s", Script{});
    // Six actions but two findings: the empty deferral and the invalid URL. "general" is a known
    // pane, and JamfPolicy with an empty value draws nothing. Each finding's location is the given
    // "L".
    EXPECT_EQ(texts(ConfigValidator::validate(actions, config, "L")),
              (std::vector<std::string>{"[error] L: Defer Options must be positive minutes",
                                        "[error] L: Invalid URL 'not a url at all'"}));
}

TEST(ConfigValidator, media_checks) {
    Branding branding;
    // A wildcard pattern that must match sub-hosts such as cdn.example.com.
    branding.allowedMediaHosts = {"*.example.com"};
    auto check = [&](const MediaRef& media) {
        return texts(ConfigValidator::validate(media, branding, "L"));
    };
    // Builds a remote MediaRef, with optional digest and fallback, from a URL the test knows
    // parses.
    auto remote = [](const char* url, std::optional<std::string> digest = {},
                     std::optional<MediaRef> fallback = {}) {
        return MediaRef::remote(*URL::parse(url), std::move(digest), std::move(fallback));
    };
    // 64 uppercase hex digits pass, so the digest check accepts either case.
    EXPECT_EQ(check(remote("https://cdn.example.com/a.png", std::string(64, 'A'))), std::vector<std::string>{});
    // 63 characters fail on length. The fallback's "short" digest adds no second line, so exactly
    // one finding is expected.
    EXPECT_EQ(check(remote("https://cdn.example.com/a.png", std::string(63, 'a'),
                           remote("https://cdn.example.com/b.png", std::string("short")))),
              std::vector<std::string>{"[error] L: SHA256 must be 64 hex characters"});
    // Right length, but "g" is not a hex digit.
    EXPECT_EQ(check(remote("https://cdn.example.com/a.png", std::string(63, 'a') + "g")),
              std::vector<std::string>{"[error] L: SHA256 must be 64 hex characters"});
    // "HTTPS" in capitals counts as https, and only the host fails. The local path variant draws
    // nothing.
    EXPECT_EQ(check(MediaRef::appearance(remote("HTTPS://other.org/l.png"), MediaRef::path("/d.png"))),
              std::vector<std::string>{"[error] L: Media host 'other.org' is not in Branding.AllowedMediaHosts"});
    // A local path first with a remote fallback; the fallback's ftp scheme is reported.
    EXPECT_EQ(check(MediaRef::withFallback("/p.png", remote("ftp://example.com/f"))),
              std::vector<std::string>{"[error] L: Media URL must use https: ftp://example.com/f"});
    // A URL with no host is shown as '?' in the host message.
    EXPECT_EQ(check(remote("https:///nohost")),
              (std::vector<std::string>{"[error] L: Media host '?' is not in Branding.AllowedMediaHosts"}));

    // 1,000,000 bytes is still below the warning.
    EXPECT_TRUE(check(MediaRef::inlineData(Bytes(1'000'000))).empty());
    // One byte more warns. The size is shown as 1,000,001 / 1024 = 976.56, printed as 976.
    EXPECT_EQ(check(MediaRef::inlineData(Bytes(1'000'001))),
              std::vector<std::string>{"[warning] L: Inline media is 976 KB; keep profiles small (< 200 KB per item)"});
}

// A placeholder that no table fills expands to nothing without a word; the
// checks name each one where the daemon would fill it.
TEST(ConfigValidator, placeholders_that_would_expand_to_nothing) {
    // A dialog "d" with fields "email", "start-date" and a secure "pin",
    // whose button "ok" runs root script "s" and stores "seen".
    auto withArguments = [](const std::string& arguments, const std::string& stateValue = "x") {
        // Arguments are spliced in as a raw JSON value. stateValue goes inside a JSON string, so
        // it must not contain a quote.
        return R"({"Scripts":[{"ID":"s","Path":"/bin/true","Arguments":)" + arguments + R"(}],
                   "Dialogs":[{"ID":"d","Title":"T","Fields":[{"ID":"email","Label":"E"},
                       {"ID":"start-date","Type":"date","Label":"S"},{"ID":"pin","Type":"secure","Label":"P"}],
                     "Buttons":[{"ID":"ok","Label":"OK","Actions":[{"Type":"RunScript","ScriptID":"s"},
                         {"Type":"SetState","Key":"seen","Value":")" + stateValue + R"("}]}]}]})";
    };
    // Known dialog values pass, as do spaces inside the braces and any env.* name. Each language
    // variant is checked, and "de" is reported before "en". Hints depend on the mistake: a case
    // slip suggests the right name, field.* is refused in dialog text, and Env is told to use
    // lowercase. Field references must use the ID in capitals with the dash kept. A user-run
    // script gets a warning, not an error. Scripts run by a condition or on completion have no
    // field values, reported at the workflow and at OnComplete.
    expectFindings(
        {
            {"every value a dialog text may use, and an environment value",
             R"({"Dialogs":[{"ID":"d","Title":"{{computer.name}} {{os.version}} {{serial}} {{ user.shortName }}",
                 "Message":"{{user.fullName}} {{workflow.deadline}} {{workflow.deferralsUsed}} {{workflow.runs}}",
                 "Buttons":[{"ID":"ok","Label":"{{workflow.deferralsRemaining}} {{env.TICKET}}"}]}]})",
             {}},
            {"unknown values in a dialog's texts, every language variant (by tag) and field text included",
             R"({"Dialogs":[{"ID":"d","Title":{"en":"Hi {{user.fullname}}","de":"Hallo {{user.name}}"},
                 "Fields":[{"ID":"f","Label":"{{field.F}}","Help":"{{Env.X}}"}]}]})",
             {"[error] Dialog.d: Unknown template value '{{user.name}}'",
              "[error] Dialog.d: Unknown template value '{{user.fullname}}'; did you mean '{{user.fullName}}'?",
              "[error] Dialog.d: Unknown template value '{{field.F}}'; field values fill only script arguments "
              "and SetState values",
              "[error] Dialog.d: Unknown template value '{{Env.X}}'; write '{{env.X}}'"}},
            {"field values named as the daemon names them: the ID in capitals, a dash kept",
             withArguments(R"(["--to", "{{field.EMAIL}}", "{{ field.START-DATE }}"])", "{{field.EMAIL}}"), {}},
            {"a misspelt key, a field of another name, wrong case, a secure field",
             withArguments(R"(["{{fields.EMAIL}}", "{{field.NOPE}}", "{{field.email}}", "{{field.PIN}}",
                               "{{user.shortName}}"])",
                           "{{field.Start-Date}}"),
             {"[error] Dialog.d.Buttons.ok: Script 's' argument '{{fields.EMAIL}}' is empty; write "
              "'{{field.EMAIL}}' (the field's ID in capitals)",
              "[error] Dialog.d.Buttons.ok: Script 's' argument '{{field.NOPE}}' is empty: dialog 'd' has no "
              "field 'NOPE'",
              "[error] Dialog.d.Buttons.ok: Script 's' argument '{{field.email}}' is empty; write "
              "'{{field.EMAIL}}' (the field's ID in capitals)",
              "[error] Dialog.d.Buttons.ok: Script 's' argument '{{field.PIN}}' is empty: the value of secure "
              "field 'pin' is never handed on",
              "[error] Dialog.d.Buttons.ok: Script 's' argument '{{user.shortName}}' is empty: only "
              "{{field.NAME}} values are given here",
              "[error] Dialog.d.Buttons.ok: SetState 'seen' value '{{field.Start-Date}}' is empty; write "
              "'{{field.START-DATE}}' (the field's ID in capitals)"}},
            {"scripts run on completion or by a condition get no field values",
             R"({"Scripts":[{"ID":"s","Path":"/bin/true","Arguments":["{{field.EMAIL}}"]},
                 {"ID":"u","RunAs":"user","Path":"/bin/true","Arguments":["{{field.EMAIL}}"]}],
                 "Dialogs":[{"ID":"d","Title":"T","Fields":[{"ID":"email","Label":"E"}],
                   "Buttons":[{"ID":"ok","Label":"OK","Actions":[{"Type":"RunScript","ScriptID":"u"}]}]}],
                 "Workflows":[{"ID":"w","Stages":{"DialogID":"d"},"Triggers":"login","Completion":{"MaxRuns":1},
                   "Eligibility":{"Type":"script","ScriptID":"s"},
                   "OnComplete":[{"Type":"RunScript","ScriptID":"s"}]}]})",
             {"[warning] Dialog.d.Buttons.ok: Script 'u' runs as the user, whose arguments are passed as "
              "written: '{{field.EMAIL}}' is not filled in (the script reads TALLOWICK_FIELD_ variables instead)",
              "[error] Workflow.w: Script 's' argument '{{field.EMAIL}}' is empty: a script run by a condition "
              "gets no field values",
              "[error] Workflow.w.OnComplete: Script 's' argument '{{field.EMAIL}}' is empty: a script run on "
              "completion gets no field values"}},
        },
        findingsOf);
}

// The branding's logo and default icon are downloaded under the same host
// rule as a dialog's media.
TEST(ConfigValidator, branding_images_from_hosts_not_allowed) {
    // AllowedMediaHosts is given as one string. In the second case the logo fails only on host and
    // the icon only on scheme, since its host is allowed.
    expectFindings(
        {
            {"allowed",
             R"({"Branding":{"Logo":"https://media.example.com/l.png","DefaultIcon":"https://media.example.com/i.png",
                 "AllowedMediaHosts":"media.example.com"}})",
             {}},
            {"not allowed",
             R"({"Branding":{"Logo":"https://cdn.example.org/l.png","DefaultIcon":"http://media.example.com/i.png",
                 "AllowedMediaHosts":"media.example.com"}})",
             {"[error] Branding.Logo: Media host 'cdn.example.org' is not in Branding.AllowedMediaHosts",
              "[error] Branding.DefaultIcon: Media URL must use https: http://media.example.com/i.png"}},
        },
        findingsOf);
}

} // namespace
} // namespace tallowick
