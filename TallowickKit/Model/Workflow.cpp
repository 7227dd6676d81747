/*
 * Converts workflow records and their nested parts (stage limits, stages, deferral and completion
 * policies) between documents and the structs declared in the header, and hashes those structs.
 * Each read function opens its Reader as a keyed record against its own RecordKeys table, then
 * fills a default-constructed struct one key at a time. Each write function sets the same keys on
 * a KeyedWriter and finishes with done(). readWorkflow calls the smaller readers for its nested
 * records, and writeWorkflow calls the matching writers.
 */
#include "TallowickKit/Model/Workflow.hpp"

#include "TallowickKit/Model/HashCombine.hpp"

namespace tallowick {

namespace {

// Exact raw values only, like the dialog's own "Style".
DialogStyle readDialogStyle(const Reader& in)
{
    // The counterpart of writeDialogStyle below, which writes rawValue(style), so a written
    // "BannerFallback" reads back as the same style.
    return readExactRawValue(in, allDialogStyles, "style");
}

Value writeDialogStyle(DialogStyle style) { return Value(rawValue(style)); }

}  // namespace

// A linear scan that returns at the first trigger of the kind; a workflow with no triggers gives
// false.
bool Workflow::hasTrigger(TriggerKind kind) const
{
    for (const Trigger& trigger : triggers) {
        if (trigger.kind == kind)
            return true;
    }
    return false;
}

// Each key table names the record and lists the keys its reader looks up.
constexpr std::string_view stageUntilKeyNames[] = {"DeferralsUsed", "Runs", "Before"};
constinit const RecordKeys stageUntilKeys{"StageUntil", stageUntilKeyNames};

// All three dates in a workflow go through readFlexibleDate: this one, the deferral deadline and
// the completion expiry.
StageUntil readStageUntil(const Reader& reader)
{
    KeyedReader in = reader.keyed(stageUntilKeys);
    StageUntil until;
    until.deferralsUsed = in.integerIfPresent("DeferralsUsed");
    until.runs = in.integerIfPresent("Runs");
    until.before = in.readIfPresent("Before", readFlexibleDate);
    return until;
}

// Absent limits are left out rather than written, so an empty StageUntil writes an empty record,
// which reads back as an equal, empty StageUntil.
Value writeStageUntil(const StageUntil& until)
{
    KeyedWriter out;
    out.setIfPresent("DeferralsUsed", until.deferralsUsed);
    out.setIfPresent("Runs", until.runs);
    out.setIfPresent("Before", until.before, writeFlexibleDate);
    return std::move(out).done();
}

constexpr std::string_view stageKeyNames[] = {"DialogID", "Until"};
constinit const RecordKeys stageKeys{"Stage", stageKeyNames};

// Only "DialogID" is read with string() rather than an IfPresent call; a missing "Until" leaves
// the stage with no limit of its own.
Stage readStage(const Reader& reader)
{
    KeyedReader in = reader.keyed(stageKeys);
    Stage stage;
    stage.dialogID = in.string("DialogID");
    stage.until = in.readIfPresent("Until", readStageUntil);
    return stage;
}

Value writeStage(const Stage& stage)
{
    KeyedWriter out;
    out.set("DialogID", Value(stage.dialogID));
    out.setIfPresent("Until", stage.until, writeStageUntil);
    return std::move(out).done();
}

constexpr std::string_view deferralKeyNames[] = {"MaxDeferrals", "Deadline"};
constinit const RecordKeys deferralKeys{"Deferral", deferralKeyNames};

DeferralPolicy readDeferralPolicy(const Reader& reader)
{
    KeyedReader in = reader.keyed(deferralKeys);
    DeferralPolicy policy;
    policy.maxDeferrals = in.integerIfPresent("MaxDeferrals");
    policy.deadline = in.readIfPresent("Deadline", readFlexibleDate);
    return policy;
}

Value writeDeferralPolicy(const DeferralPolicy& policy)
{
    KeyedWriter out;
    out.setIfPresent("MaxDeferrals", policy.maxDeferrals);
    out.setIfPresent("Deadline", policy.deadline, writeFlexibleDate);
    return std::move(out).done();
}

constexpr std::string_view completionKeyNames[] = {"ButtonIDs", "RequireConditionAfterButton", "Condition",
    "MaxRuns", "ExpiresAt"};
constinit const RecordKeys completionKeys{"Completion", completionKeyNames};

// Absent keys give no buttons, requireConditionAfterButton false and maxRuns 0, which the header
// treats as no limit.
CompletionPolicy readCompletionPolicy(const Reader& reader)
{
    KeyedReader in = reader.keyed(completionKeys);
    CompletionPolicy policy;
    policy.buttonIDs = in.decodeLossyArray("ButtonIDs", readString);
    policy.requireConditionAfterButton = in.booleanIfPresent("RequireConditionAfterButton").value_or(false);
    policy.condition = in.readIfPresent("Condition", readCondition);
    policy.maxRuns = in.integerIfPresent("MaxRuns").value_or(0);
    policy.expiresAt = in.readIfPresent("ExpiresAt", readFlexibleDate);
    return policy;
}

// ButtonIDs, RequireConditionAfterButton and MaxRuns are written even at their defaults, so
// reading {} and writing it back gives {"ButtonIDs": [], "RequireConditionAfterButton": false,
// "MaxRuns": 0}.
Value writeCompletionPolicy(const CompletionPolicy& policy)
{
    KeyedWriter out;
    out.set("ButtonIDs", writeList(policy.buttonIDs));
    out.set("RequireConditionAfterButton", Value(policy.requireConditionAfterButton));
    out.setIfPresent("Condition", policy.condition, writeCondition);
    out.set("MaxRuns", Value(policy.maxRuns));
    out.setIfPresent("ExpiresAt", policy.expiresAt, writeFlexibleDate);
    return std::move(out).done();
}

constexpr std::string_view workflowKeyNames[] = {"ID", "Version", "Enabled", "Eligibility", "Triggers",
    "MinIntervalBetweenRuns", "Stages", "DialogID", "Deferral", "Completion", "OnComplete", "BannerFallback",
    "UserTriggerable"};
constinit const RecordKeys workflowKeys{"Workflow", workflowKeyNames};

// "Stages" is read before anything else because whether it produced any stage decides if the
// "DialogID" shorthand is used.
Workflow readWorkflow(const Reader& reader)
{
    KeyedReader in = reader.keyed(workflowKeys);
    Workflow workflow;
    workflow.stages = in.decodeLossyArray("Stages", readStage);
    // The shorthand is looked at only when "Stages" gave nothing, so a
    // "DialogID" beside real stages is ignored whatever it holds.
    if (workflow.stages.empty()) {
        // A shorthand becomes one stage with no Until, so {"ID": "x", "DialogID": "a"} is written
        // back with "Stages": [{"DialogID": "a"}] and no top-level "DialogID".
        if (std::optional<std::string> dialogID = in.stringIfPresent("DialogID"))
            workflow.stages.push_back(Stage{*dialogID, std::nullopt});
    }
    workflow.id = in.string("ID");
    // Missing keys fall back to the struct's own defaults: version 1, enabled true, not
    // user-triggerable.
    workflow.version = in.integerIfPresent("Version").value_or(1);
    workflow.enabled = in.booleanIfPresent("Enabled").value_or(true);
    workflow.eligibility = in.readIfPresent("Eligibility", readCondition);
    workflow.triggers = in.decodeLossyArray("Triggers", readTrigger);
    workflow.minIntervalBetweenRuns = in.readIfPresent("MinIntervalBetweenRuns", readInterval);
    // A missing "Deferral" or "Completion" record yields the default policy, the same value an
    // empty record gives.
    workflow.deferral = in.readIfPresent("Deferral", readDeferralPolicy).value_or(DeferralPolicy{});
    workflow.completion = in.readIfPresent("Completion", readCompletionPolicy).value_or(CompletionPolicy{});
    workflow.onComplete = in.decodeLossyArray("OnComplete", readAction);
    workflow.bannerFallback = in.readIfPresent("BannerFallback", readDialogStyle);
    workflow.userTriggerable = in.booleanIfPresent("UserTriggerable").value_or(false);
    return workflow;
}

// "Stages" is always written and "DialogID" never is. "OnComplete" and "UserTriggerable" are
// omitted at their defaults. "Version", "Enabled", "Triggers", "Deferral" and "Completion" are
// always written.
Value writeWorkflow(const Workflow& workflow)
{
    KeyedWriter out;
    out.set("ID", Value(workflow.id));
    out.set("Version", Value(workflow.version));
    out.set("Enabled", Value(workflow.enabled));
    out.setIfPresent("Eligibility", workflow.eligibility, writeCondition);
    out.set("Triggers", writeList(workflow.triggers, writeTrigger));
    out.setIfPresent("MinIntervalBetweenRuns", workflow.minIntervalBetweenRuns, writeInterval);
    out.set("Stages", writeList(workflow.stages, writeStage));
    out.set("Deferral", writeDeferralPolicy(workflow.deferral));
    out.set("Completion", writeCompletionPolicy(workflow.completion));
    if (!workflow.onComplete.empty())
        out.set("OnComplete", writeList(workflow.onComplete, writeAction));
    out.setIfPresent("BannerFallback", workflow.bannerFallback, writeDialogStyle);
    if (workflow.userTriggerable)
        out.set("UserTriggerable", Value(true));
    return std::move(out).done();
}

}  // namespace tallowick

// Each hash combines the same fields that the defaulted operator== compares, so values that
// compare equal hash equal.
std::size_t std::hash<tallowick::StageUntil>::operator()(const tallowick::StageUntil& u) const noexcept
{
    return tallowick::hashing::of(u.deferralsUsed, u.runs, u.before);
}

std::size_t std::hash<tallowick::Stage>::operator()(const tallowick::Stage& s) const noexcept
{
    return tallowick::hashing::of(s.dialogID, s.until);
}

std::size_t std::hash<tallowick::DeferralPolicy>::operator()(const tallowick::DeferralPolicy& p) const noexcept
{
    return tallowick::hashing::of(p.maxDeferrals, p.deadline);
}

std::size_t std::hash<tallowick::CompletionPolicy>::operator()(const tallowick::CompletionPolicy& p) const noexcept
{
    return tallowick::hashing::of(p.buttonIDs, p.requireConditionAfterButton, p.condition, p.maxRuns, p.expiresAt);
}

// All twelve members of Workflow are combined, in declaration order; the nested policies and
// stages use their own hashes above.
std::size_t std::hash<tallowick::Workflow>::operator()(const tallowick::Workflow& w) const noexcept
{
    return tallowick::hashing::of(w.id, w.version, w.enabled, w.eligibility, w.triggers, w.minIntervalBetweenRuns,
                                  w.stages, w.deferral, w.completion, w.onComplete, w.bannerFallback,
                                  w.userTriggerable);
}
