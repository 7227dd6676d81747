#pragma once

// A workflow: a task the system follows up on until it is done. It fires on
// its triggers, presents the dialog of its current stage, lets the user
// defer within limits, and completes or expires by its completion policy.
//
//   {"ID": "os-update", "Triggers": ["login", {"Type": "schedule", "Interval": "4h"}],
//    "Stages": [{"DialogID": "gentle", "Until": {"DeferralsUsed": 3}}, {"DialogID": "firm"}],
//    "Deferral": {"MaxDeferrals": 5, "Deadline": "2025-06-01T17:00:00Z"},
//    "Completion": {"ButtonIDs": "update-now", "Condition": "os-current"}}
//
// "DialogID" at the top is a shorthand for a single stage; the writer always
// emits "Stages".

#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/Model/Condition.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/Trigger.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

// When a stage ends; every limit optional, the first one reached ends it.
struct StageUntil {
    std::optional<std::int64_t> deferralsUsed;  // once at least this many deferrals are used
    std::optional<std::int64_t> runs;           // once the workflow has run at least this often
    std::optional<FlexibleDate> before;         // once the current time is at or after it

    bool operator==(const StageUntil&) const = default;
};

struct Stage {
    std::string dialogID;
    std::optional<StageUntil> until;  // none: no limit of its own ends the stage

    bool operator==(const Stage&) const = default;
};

struct DeferralPolicy {
    std::optional<std::int64_t> maxDeferrals;  // none: no limit
    std::optional<FlexibleDate> deadline;      // from then on the user can no longer defer

    bool operator==(const DeferralPolicy&) const = default;
};

struct CompletionPolicy {
    std::vector<std::string> buttonIDs;  // a press of one of these completes the workflow
    bool requireConditionAfterButton = false;
    std::optional<Condition> condition;  // the workflow completes when it holds
    std::int64_t maxRuns = 0;            // 0 or less: no limit
    std::optional<FlexibleDate> expiresAt;

    bool operator==(const CompletionPolicy&) const = default;
};

struct Workflow {
    std::string id;
    std::int64_t version = 1;  // a change resets the workflow's stored state
    bool enabled = true;
    std::optional<Condition> eligibility;  // none: always eligible
    std::vector<Trigger> triggers;
    std::optional<Interval> minIntervalBetweenRuns;
    std::vector<Stage> stages;  // later stages take over as earlier ones end
    DeferralPolicy deferral;
    CompletionPolicy completion;
    std::vector<Action> onComplete;
    // The style of a banner stage when the session cannot show banners;
    // none: a normal window.
    std::optional<DialogStyle> bannerFallback;
    bool userTriggerable = false;  // any user may start a run by hand

    bool hasTrigger(TriggerKind kind) const;

    bool operator==(const Workflow&) const = default;
};

// The document keys readStageUntil reads.
extern const RecordKeys stageUntilKeys;
StageUntil readStageUntil(const Reader& in);
Value writeStageUntil(const StageUntil& until);

// The document keys readStage reads.
extern const RecordKeys stageKeys;
Stage readStage(const Reader& in);
Value writeStage(const Stage& stage);

// The document keys readDeferralPolicy reads.
extern const RecordKeys deferralKeys;
DeferralPolicy readDeferralPolicy(const Reader& in);
Value writeDeferralPolicy(const DeferralPolicy& policy);

// The document keys readCompletionPolicy reads.
extern const RecordKeys completionKeys;
CompletionPolicy readCompletionPolicy(const Reader& in);
Value writeCompletionPolicy(const CompletionPolicy& policy);

// The document keys readWorkflow reads.
extern const RecordKeys workflowKeys;
Workflow readWorkflow(const Reader& in);
Value writeWorkflow(const Workflow& workflow);

}  // namespace tallowick

template <>
struct std::hash<tallowick::StageUntil> {
    std::size_t operator()(const tallowick::StageUntil& value) const noexcept;
};

template <>
struct std::hash<tallowick::Stage> {
    std::size_t operator()(const tallowick::Stage& value) const noexcept;
};

template <>
struct std::hash<tallowick::DeferralPolicy> {
    std::size_t operator()(const tallowick::DeferralPolicy& value) const noexcept;
};

template <>
struct std::hash<tallowick::CompletionPolicy> {
    std::size_t operator()(const tallowick::CompletionPolicy& value) const noexcept;
};

template <>
struct std::hash<tallowick::Workflow> {
    std::size_t operator()(const tallowick::Workflow& value) const noexcept;
};
