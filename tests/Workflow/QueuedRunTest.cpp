/*
 * Checks how PresentationQueue orders, finds and removes QueuedRuns, and how QueuedRun is built
 * and round-tripped through JSON. The run() helper gives every run the same minimal dialog and
 * stage 0, so only id, priority, enqueue time and optional workflow differ between runs. The queue
 * tests expect runs to be ordered by priority, then by earlier enqueuedAt, then by arrival. That
 * sorting happens on enqueue, not on update. The decoding tests build JSON by hand to show which
 * keys are required and how errors name the failing key.
 */
#include "TallowickKit/Workflow/QueuedRun.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "Workflow/WorkflowTestSupport.hpp"

#include <gtest/gtest.h>

namespace tallowick {
namespace {

using workflowtest::dialogFrom;

// One dialog for every helper-built run; since run() always passes a priority, this dialog's own
// priority never takes effect here.
const Dialog plain = dialogFrom(R"({"ID":"d","Title":"T"})");

// Builds a run at stage 0 with an explicit priority, so the constructor's fallback to the dialog
// priority is unused; enqueuedAt becomes the Date that orders runs within one priority.
QueuedRun run(const std::string& id, Priority priority, double enqueuedAt,
              std::optional<std::string> workflowID = std::nullopt)
{
    return QueuedRun(id, plain, std::move(workflowID), 0, priority, Date{enqueuedAt});
}

// Reduces a queue snapshot to its ids in order, so one vector comparison checks a whole ordering.
std::vector<std::string> ids(const std::vector<QueuedRun>& runs)
{
    std::vector<std::string> out;
    for (const QueuedRun& queued : runs)
        out.push_back(queued.id);
    return out;
}

// Predicate accepting every candidate, for next() calls where only whether a run is due should
// decide.
bool any(const QueuedRun&) { return true; }

TEST(PresentationQueue, OrdersByPriorityThenAgeThenArrival)
{
    PresentationQueue queue;
    queue.enqueue(run("low", Priority::low, 0));
    queue.enqueue(run("n1", Priority::normal, 10));
    queue.enqueue(run("n2", Priority::normal, 10));
    queue.enqueue(run("n0", Priority::normal, 5));
    queue.enqueue(run("crit", Priority::critical, 20));
    queue.enqueue(run("n3", Priority::normal, 10));
    // crit leads despite the latest time (20); n0 at 5 precedes n1, n2 and n3 at 10, which keep
    // arrival order even though n3 came after crit; low is last despite time 0.
    EXPECT_EQ(ids(queue.items()), (std::vector<std::string>{"crit", "n0", "n1", "n2", "n3", "low"}));

    // A retry keeps its enqueuedAt and so returns to its former place.
    std::optional<QueuedRun> retried = queue.remove("n1");
    ASSERT_TRUE(retried);
    // Raising attempts does not by itself change where the run sorts.
    retried->attempts = 1;
    queue.enqueue(*retried);
    // Its time 10 equals n2 and n3, but it now arrives after them, so n1 lands after n3 and still
    // before low.
    EXPECT_EQ(ids(queue.items()), (std::vector<std::string>{"crit", "n0", "n2", "n3", "n1", "low"}));
}

TEST(PresentationQueue, AnUpdatedRunMovesAtTheNextEnqueue)
{
    PresentationQueue queue;
    queue.enqueue(run("a", Priority::normal, 1));
    queue.enqueue(run("b", Priority::normal, 2));
    QueuedRun raised = queue.items()[1];
    raised.priority = Priority::high;
    // update() replaces the stored run by id; the next line shows it does not re-sort.
    queue.update(raised);
    EXPECT_EQ(ids(queue.items()), (std::vector<std::string>{"a", "b"}));
    queue.enqueue(run("c", Priority::low, 0));
    // Enqueuing c re-sorts everything: b, now high, comes first, then normal a, then low c despite
    // its time 0.
    EXPECT_EQ(ids(queue.items()), (std::vector<std::string>{"b", "a", "c"}));

    // Updating an id that is not queued neither adds the run nor disturbs the order.
    queue.update(run("unknown", Priority::critical, 0));
    EXPECT_EQ(ids(queue.items()), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(PresentationQueue, NextPassesOverRunsNotYetDue)
{
    const Date now{1000};
    PresentationQueue queue;
    QueuedRun later = run("later", Priority::critical, 0);
    // Critical would put it first, so passing it over shows that notBefore is checked before
    // priority.
    later.notBefore = now.addingSeconds(1);
    queue.enqueue(later);
    queue.enqueue(run("now", Priority::normal, 0));

    int asked = 0;
    // The counter shows the predicate sees only due runs: 'later' is skipped before the predicate
    // is asked.
    const QueuedRun* found = queue.next(now, [&](const QueuedRun& candidate) {
        ++asked;
        return any(candidate);
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "now");
    EXPECT_EQ(asked, 1);

    later.notBefore = now;
    // notBefore equal to now counts as due, so after the update 'later' wins by priority.
    queue.update(later);
    EXPECT_EQ(queue.next(now, any)->id, "later");
    // If the predicate rejects every run, next() returns nullptr, and the size check shows next()
    // removes nothing.
    EXPECT_EQ(queue.next(now, [](const QueuedRun&) { return false; }), nullptr);
    EXPECT_EQ(queue.items().size(), 2u);
    // Without an argument, the earliest notBefore is taken over all runs, including ones already
    // due.
    EXPECT_EQ(queue.earliestNotBefore(), now);
    // Of the runs not yet due then: none at `now` itself, the later one after.
    EXPECT_EQ(queue.earliestNotBefore(now), std::nullopt);
    QueuedRun last = run("last", Priority::normal, 0);
    last.notBefore = now.addingSeconds(60);
    queue.enqueue(last);
    // With a bound one second before now, the run at now is after the bound and beats the one at
    // now+60.
    EXPECT_EQ(queue.earliestNotBefore(now.addingSeconds(-1)), now);
    // With bound now, only a notBefore strictly after now qualifies, leaving now+60.
    EXPECT_EQ(queue.earliestNotBefore(now), now.addingSeconds(60));
}

TEST(PresentationQueue, RemovesByIdentifierAndByWorkflow)
{
    PresentationQueue queue;
    queue.enqueue(run("A1", Priority::normal, 1, "A"));
    queue.enqueue(run("B1", Priority::normal, 2, "B"));
    queue.enqueue(run("A2", Priority::normal, 3, "A"));
    queue.enqueue(run("B2", Priority::normal, 4, "B"));
    queue.enqueue(run("one-off", Priority::normal, 5));

    // A missing id gives nullopt and leaves all five runs queued.
    EXPECT_EQ(queue.remove("missing"), std::nullopt);
    EXPECT_EQ(queue.items().size(), 5u);
    EXPECT_TRUE(queue.containsWorkflow("A"));
    // 'one-off' is only a run id; that run has no workflowID, so it matches no workflow.
    EXPECT_FALSE(queue.containsWorkflow("one-off"));
    // Removed runs come back in queue order, and the remaining runs keep their order.
    EXPECT_EQ(ids(queue.removeAllOfWorkflow("A")), (std::vector<std::string>{"A1", "A2"}));
    EXPECT_EQ(ids(queue.items()), (std::vector<std::string>{"B1", "B2", "one-off"}));
    EXPECT_FALSE(queue.containsWorkflow("A"));
    // No run here set notBefore, so there is no earliest one.
    EXPECT_EQ(queue.earliestNotBefore(), std::nullopt);
}

TEST(QueuedRun, TakesTheDialogsPriorityUnlessGivenOne)
{
    const Dialog high = dialogFrom(R"({"ID":"d","Title":"T","Priority":"high"})");
    // With nullopt for the priority the run takes the dialog's 'high'; on the next line an
    // explicit low overrides it.
    EXPECT_EQ(QueuedRun("r", high, std::nullopt, 0, std::nullopt, Date{}).priority, Priority::high);
    EXPECT_EQ(QueuedRun("r", high, std::nullopt, 0, Priority::low, Date{}).priority, Priority::low);
    const QueuedRun fresh("r", high, std::nullopt, 0, std::nullopt, Date{});
    // A new run starts with zero attempts and no delay.
    EXPECT_EQ(fresh.attempts, 0);
    EXPECT_EQ(fresh.notBefore, std::nullopt);
}

TEST(QueuedRun, EveryFieldSurvivesWritingAndReading)
{
    // Every field, including the optional ones, gets a non-default value, so a field lost in
    // writing or reading breaks the equality.
    QueuedRun queued("R", dialogFrom(R"({"ID":"d","Title":"T","Buttons":[{"ID":"ok","Label":"OK"}]})"), "w", 2,
                     Priority::critical, Date{100.5}, 501, true, DialogStyle::fullscreen);
    queued.notBefore = Date{200};
    queued.attempts = 3;
    // Going through text brings the JSON writer and parser into the test, not only the Value tree.
    const Value root = parseJSON(toJSON(writeQueuedRun(queued)));
    const QueuedRun read = readQueuedRun(Reader(root));
    EXPECT_EQ(read, queued);
    // After the round trip the hash must agree with equality.
    EXPECT_EQ(hashValue(read), hashValue(queued));
}

TEST(QueuedRun, DecodingRequiresAttemptsButNotNotBefore)
{
    // Holds each key except attempts; each case appends what it needs.
    const std::string base = R"("id":"R","dialog":{"ID":"d","Title":"T"},"stage":0,"priority":"normal",)"
                             R"("enqueuedAt":0,"hasWaiter":false)";
    const Value withoutNotBefore = parseJSON("{" + base + R"(,"attempts":0})");
    EXPECT_EQ(readQueuedRun(Reader(withoutNotBefore)).notBefore, std::nullopt);

    const Value withoutAttempts = parseJSON("{" + base + "}");
    // attempts is required even though a fresh run always has 0.
    EXPECT_THROW(readQueuedRun(Reader(withoutAttempts)), DecodingError);
    const Value negativeUID = parseJSON("{" + base + R"(,"attempts":0,"targetUID":-1})");
    // A negative targetUID is rejected.
    EXPECT_THROW(readQueuedRun(Reader(negativeUID)), DecodingError);
    // Priority names match case-sensitively, and the message is prefixed with the key that failed.
    const Value badPriority = parseJSON(R"({"id":"R","dialog":{"ID":"d","Title":"T"},"stage":0,"priority":"High",)"
                                        R"("enqueuedAt":0,"hasWaiter":false,"attempts":0})");
    try {
        readQueuedRun(Reader(badPriority));
        // Reached only if decoding unexpectedly succeeds.
        ADD_FAILURE() << "decoded";
    } catch (const DecodingError& error) {
        EXPECT_STREQ(error.what(), "priority: Unknown priority 'High'");
    }
}

}  // namespace
}  // namespace tallowick
