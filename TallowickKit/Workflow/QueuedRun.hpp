#pragma once

// One dialog waiting to be shown, and the daemon's one queue of them for
// every lane. The queue keeps presentation order: higher priority first,
// then earlier enqueuedAt, then the order of enqueueing. It holds no lock;
// its owner serialises access.
//
// A QueuedRun travels to the agent inside the present request; its coded
// form uses the field names as keys, the dialog in the configuration
// document's form, dates as Date values.

#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

struct QueuedRun {
    std::string id;                         // becomes RunResult::runID
    Dialog dialog;                          // texts already expanded
    std::optional<std::string> workflowID;  // none for a one-off dialog
    std::int64_t stage = 0;                 // 0 for a one-off dialog
    Priority priority = Priority::normal;
    Date enqueuedAt;
    std::optional<std::uint32_t> targetUID;
    bool hasWaiter = false;                 // a caller waits for the result
    std::optional<Date> notBefore;          // none: at once
    std::int64_t attempts = 0;              // presentation attempts so far
    std::optional<DialogStyle> bannerFallback;

    // Without a priority the run takes the dialog's. The run starts due at
    // once, with no attempts.
    QueuedRun(std::string id, Dialog dialog, std::optional<std::string> workflowID, std::int64_t stage,
              std::optional<Priority> priority, Date enqueuedAt, std::optional<std::uint32_t> targetUID = std::nullopt,
              bool hasWaiter = false, std::optional<DialogStyle> bannerFallback = std::nullopt);

    bool operator==(const QueuedRun&) const = default;
};

// Required: id, dialog, stage, priority, enqueuedAt, hasWaiter, attempts.
QueuedRun readQueuedRun(const Reader& in);
Value writeQueuedRun(const QueuedRun& run);

std::size_t hashValue(const QueuedRun& run);

class PresentationQueue {
public:
    // The runs in queue order.
    const std::vector<QueuedRun>& items() const { return items_; }

    // Adds a run behind every run it ties with and restores queue order. A
    // run whose priority or enqueuedAt was updated moves to its place now.
    // Identifiers are not checked; callers test containsWorkflow first.
    void enqueue(QueuedRun run);

    // The first run in queue order that is due at `now` (no notBefore, or
    // one not after now) and that `accept` takes, or null; the run stays
    // queued, and the pointer is good until the queue next changes. Runs
    // not yet due are passed over without asking.
    const QueuedRun* next(Date now, const std::function<bool(const QueuedRun&)>& accept) const;

    // Takes out the first run with this identifier.
    std::optional<QueuedRun> remove(std::string_view id);
    // Replaces the run with the same identifier in place; adds nothing.
    void update(const QueuedRun& run);
    // Makes the run with this identifier due no earlier than `notBefore`;
    // false when it is not queued.
    bool postpone(std::string_view id, Date notBefore);
    // Takes out every run of the workflow, in their queue order; one-off
    // runs belong to no workflow.
    std::vector<QueuedRun> removeAllOfWorkflow(std::string_view workflowID);
    bool containsWorkflow(std::string_view workflowID) const;
    // The earliest notBefore of any run, or none; with `after`, the
    // earliest of those later than it (runs not yet due at that time).
    std::optional<Date> earliestNotBefore(std::optional<Date> after = std::nullopt) const;

private:
    std::vector<QueuedRun> items_;
};

}  // namespace tallowick

template <>
struct std::hash<tallowick::QueuedRun> {
    std::size_t operator()(const tallowick::QueuedRun& run) const { return tallowick::hashValue(run); }
};
