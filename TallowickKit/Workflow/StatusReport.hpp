#pragma once

// The state of every configured workflow, published two ways: as
// WorkflowStatusInfo rows in the daemon's status reply, and as the status
// report "status.plist" in the data root, an XML property list that
// device-management extension attributes read through the command line:
//
//   Version       the product version
//   UpdatedAt     when it was written
//   ConfigErrors  "[error] <location>: <message>" for every error finding
//   Workflows     one dictionary per workflow: Status, EA, Version, Runs,
//                 DeferralsUsed, Stage, Enabled, and when present
//                 MaxDeferrals, Deadline, LastRunAt, CompletedAt,
//                 CompletionReason, DeferredUntil, LastOutcome, LastButton,
//                 LastUser, LastFields, Custom, LastError
//
// Writing never fails towards the caller: a report that cannot be built
// or written leaves the previous one in place.

#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/Model/Clock.hpp"
#include "TallowickKit/Model/Configuration.hpp"
#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"
#include "TallowickKit/Workflow/WorkflowState.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

// The status row of one workflow.
struct WorkflowStatusInfo {
    std::string workflowID;
    bool enabled = true;
    WorkflowState state;        // fresh when none is stored or its version is outdated
    std::int64_t currentStage = 0;
    std::optional<std::int64_t> maxDeferrals;  // none: unlimited
    std::optional<Date> deadline;              // the deferral deadline
    std::string extensionAttribute;

    bool operator==(const WorkflowStatusInfo&) const = default;
};

// The status reply for every workflow lists their rows without their run
// histories (a request for one workflow shows its history): 3,000 full
// histories alone would take 23 MiB. What those rows take, written as the
// reply writes them, is what limits the list: at most 16 MiB, the most one
// message holds, less room for the reply around them. A list that would
// take more is answered with an error naming the limit.
inline constexpr std::size_t maxStatusListBytes = maxFramePayload - 4096;

// What one row of that list takes at most in practice: a workflow with a
// last result that names a button, a user and two fields, a deferral, two
// fired triggers and two recorded values takes about 0.7 KiB. Validation
// warns where the workflows at this size would not all fit.
inline constexpr std::size_t typicalStatusListRowBytes = 1024;
inline constexpr std::size_t maxSurelyListedWorkflows = maxStatusListBytes / typicalStatusListRowBytes;

// Field names as keys; every member but maxDeferrals and deadline required.
WorkflowStatusInfo readWorkflowStatusInfo(const Reader& in);
Value writeWorkflowStatusInfo(const WorkflowStatusInfo& info);

// The row as the list of every workflow carries it: without its history.
WorkflowStatusInfo listedStatusRow(WorkflowStatusInfo info);
// The row as a status reply writes it (compact JSON, text that is not
// UTF-8 repaired), and the bytes that takes.
std::string statusReplyRow(const WorkflowStatusInfo& info);
std::size_t statusReplyBytes(const WorkflowStatusInfo& info);
// A status reply is these around its rows, which a comma parts:
// {"status":{"_0":[row,row]}}.
inline constexpr std::string_view statusReplyHead = R"({"status":{"_0":[)";
inline constexpr std::string_view statusReplyTail = "]}}";

struct StatusReport {
    StatusReport() = delete;

    // The report's root dictionary as of `now`. A date a property list
    // cannot hold (before 1932-12-14 or after 2069-01-19) is left out of
    // its entry, so one far-off deadline does not stop every report.
    static Value build(const std::vector<WorkflowStatusInfo>& infos, const Configuration& config, Date now);

    // Replaces the report at `file` whole and gives it mode 0644; every
    // failure is silent.
    static void write(const std::filesystem::path& file, const std::vector<WorkflowStatusInfo>& infos,
                      const Configuration& config, const Clock& clock = SystemClock::shared());
};

}  // namespace tallowick
