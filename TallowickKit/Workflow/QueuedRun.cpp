/*
 * Codes, hashes and queues dialog runs. Each QueuedRun is read from and written to a keyed Value
 * under its field names. PresentationQueue keeps its runs in one vector ordered by goesBefore:
 * enqueue restores that order, next walks it to find the first due run a caller accepts, and the
 * other members find runs by identifier or workflow. Only enqueue reorders; update and postpone
 * change runs where they stand.
 */
#include "TallowickKit/Workflow/QueuedRun.hpp"

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/HashCombine.hpp"

#include <algorithm>
#include <utility>

namespace tallowick {

namespace {

// Any text priorityFromRawValue does not know ends the read with a failure that quotes the text;
// no priority is ever made up.
Priority readPriority(const Reader& in)
{
    std::string text = in.readString();
    if (std::optional<Priority> priority = priorityFromRawValue(text))
        return *priority;
    in.fail("Unknown priority '" + text + "'");
}

// The same rule as readPriority, for the banner fallback style.
DialogStyle readStyle(const Reader& in)
{
    std::string text = in.readString();
    if (std::optional<DialogStyle> style = dialogStyleFromRawValue(text))
        return *style;
    in.fail("Unknown style '" + text + "'");
}

// A plain function, so that it can be handed to readIfPresent like the other readers.
std::uint32_t readUInt32(const Reader& in) { return in.readUInt32(); }

// Before: higher priority, then earlier creation.
bool goesBefore(const QueuedRun& a, const QueuedRun& b)
{
    // Equal runs compare false both ways, so ties keep whatever order the caller's algorithm gives
    // them: upper_bound and stable_sort both leave them in enqueue order. Example: a high run
    // enqueued at 5 goes before a normal one enqueued at 1; two normal runs go by enqueuedAt.
    if (a.priority != b.priority)
        return rank(a.priority) > rank(b.priority);
    return a.enqueuedAt < b.enqueuedAt;
}

}  // namespace

QueuedRun::QueuedRun(std::string id, Dialog dialog, std::optional<std::string> workflowID, std::int64_t stage,
                     std::optional<Priority> priority, Date enqueuedAt, std::optional<std::uint32_t> targetUID,
                     bool hasWaiter, std::optional<DialogStyle> bannerFallback)
    : id(std::move(id)),
      dialog(std::move(dialog)),
      workflowID(std::move(workflowID)),
      stage(stage),
      priority(priority.value_or(this->dialog.priority)),
      enqueuedAt(enqueuedAt),
      targetUID(targetUID),
      hasWaiter(hasWaiter),
      bannerFallback(bannerFallback)
{
}

QueuedRun readQueuedRun(const Reader& reader)
{
    KeyedReader in = reader.keyed();
    std::string id = in.string("id");
    Dialog dialog = in.read("dialog", readDialog);
    std::optional<std::string> workflowID = in.stringIfPresent("workflowID");
    std::int64_t stage = in.integer("stage");
    // Priority is required here, so the run never falls back to the dialog's priority when read.
    Priority priority = in.read("priority", readPriority);
    Date enqueuedAt = in.read("enqueuedAt", XPCCodec::decodeDate);
    std::optional<std::uint32_t> targetUID = in.readIfPresent("targetUID", readUInt32);
    bool hasWaiter = in.boolean("hasWaiter");
    std::optional<Date> notBefore = in.readIfPresent("notBefore", XPCCodec::decodeDate);
    std::int64_t attempts = in.integer("attempts");
    std::optional<DialogStyle> bannerFallback = in.readIfPresent("bannerFallback", readStyle);

    // The constructor takes neither notBefore nor attempts, so both are set afterwards.
    QueuedRun run(std::move(id), std::move(dialog), std::move(workflowID), stage, priority, enqueuedAt, targetUID,
                  hasWaiter, bannerFallback);
    run.notBefore = notBefore;
    run.attempts = attempts;
    return run;
}

Value writeQueuedRun(const QueuedRun& run)
{
    KeyedWriter out;
    out.set("id", run.id);
    out.set("dialog", writeDialog(run.dialog));
    out.setIfPresent("workflowID", run.workflowID);
    out.set("stage", Value(run.stage));
    out.set("priority", Value(rawValue(run.priority)));
    out.set("enqueuedAt", Value(run.enqueuedAt));
    out.setIfPresent("targetUID", run.targetUID);
    out.set("hasWaiter", Value(run.hasWaiter));
    out.setIfPresent("notBefore", run.notBefore);
    out.set("attempts", Value(run.attempts));
    // The style goes out as its raw text, matching what readStyle accepts.
    out.setIfPresent("bannerFallback", run.bannerFallback, [](DialogStyle style) { return Value(rawValue(style)); });
    return std::move(out).done();
}

// Every member enters the seed, the same members operator== compares, so equal runs hash alike.
std::size_t hashValue(const QueuedRun& run)
{
    std::size_t seed = 0;
    hashing::add(seed, run.id);
    hashing::add(seed, run.dialog);
    hashing::add(seed, run.workflowID);
    hashing::add(seed, run.stage);
    hashing::add(seed, run.priority);
    hashing::add(seed, run.enqueuedAt);
    hashing::add(seed, run.targetUID);
    hashing::add(seed, run.hasWaiter);
    hashing::add(seed, run.notBefore);
    hashing::add(seed, run.attempts);
    hashing::add(seed, run.bannerFallback);
    return seed;
}

void PresentationQueue::enqueue(QueuedRun run)
{
    // Usually the queue is still in order and the run only needs its place
    // behind every run it ties with; after an update that changed the order
    // keys, the whole queue is sorted again, stably.
    if (std::is_sorted(items_.begin(), items_.end(), goesBefore)) {
        // upper_bound puts the run after every run it ties with, so equal runs stay in enqueue
        // order.
        auto place = std::upper_bound(items_.begin(), items_.end(), run, goesBefore);
        items_.insert(place, std::move(run));
        return;
    }
    // Appended last and sorted stably, the new run still ends behind its ties, and the runs
    // already queued keep their relative order among equals.
    items_.push_back(std::move(run));
    std::stable_sort(items_.begin(), items_.end(), goesBefore);
}

const QueuedRun* PresentationQueue::next(Date now, const std::function<bool(const QueuedRun&)>& accept) const
{
    for (const QueuedRun& run : items_) {
        // A run whose notBefore equals now is due.
        if (run.notBefore && *run.notBefore > now)
            continue;
        if (accept(run))
            return &run;
    }
    return nullptr;
}

// Linear search; with two runs of one identifier only the first comes out.
std::optional<QueuedRun> PresentationQueue::remove(std::string_view id)
{
    auto found = std::find_if(items_.begin(), items_.end(), [id](const QueuedRun& run) { return run.id == id; });
    if (found == items_.end())
        return std::nullopt;
    // Moved out before erase, since erasing destroys the element.
    QueuedRun run = std::move(*found);
    items_.erase(found);
    return run;
}

// The run keeps its position even when its priority or enqueuedAt changed; the next enqueue puts
// it in order again.
void PresentationQueue::update(const QueuedRun& run)
{
    auto found =
        std::find_if(items_.begin(), items_.end(), [&run](const QueuedRun& queued) { return queued.id == run.id; });
    if (found != items_.end())
        *found = run;
}

bool PresentationQueue::postpone(std::string_view id, Date notBefore)
{
    auto found = std::find_if(items_.begin(), items_.end(), [id](const QueuedRun& run) { return run.id == id; });
    if (found == items_.end())
        return false;
    // Not an order key: the run keeps its place.
    found->notBefore = notBefore;
    return true;
}

std::vector<QueuedRun> PresentationQueue::removeAllOfWorkflow(std::string_view workflowID)
{
    std::vector<QueuedRun> removed;
    std::vector<QueuedRun> kept;
    // One pass that keeps queue order in both lists; a run without a workflowID always stays.
    for (QueuedRun& run : items_) {
        if (run.workflowID && *run.workflowID == workflowID)
            removed.push_back(std::move(run));
        else
            kept.push_back(std::move(run));
    }
    items_ = std::move(kept);
    return removed;
}

bool PresentationQueue::containsWorkflow(std::string_view workflowID) const
{
    return std::any_of(items_.begin(), items_.end(),
                       [workflowID](const QueuedRun& run) { return run.workflowID && *run.workflowID == workflowID; });
}

std::optional<Date> PresentationQueue::earliestNotBefore(std::optional<Date> after) const
{
    std::optional<Date> earliest;
    for (const QueuedRun& run : items_) {
        // The comparison with `after` is strict, so a run whose notBefore equals `after` is left
        // out.
        if (run.notBefore && (!after || *after < *run.notBefore) && (!earliest || *run.notBefore < *earliest))
            earliest = run.notBefore;
    }
    return earliest;
}

}  // namespace tallowick
