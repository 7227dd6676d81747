// What a user's one-off dialogs leave the daemon holding, in process: the
// run charged at its measured size while it exists, then its result while
// that is kept, each bounded per user; a caller that has gone waits no
// more; a presentation pass copies no run.

#include "tallowickd/HeapMeter.hpp"
#include "tallowickd/HeapWatch.hpp"
#include "tallowickd/Ledger.hpp"

#include "EngineFixture.hpp"
#include "Support/ByteSizes.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tallowick;

namespace {

using tallowick::test::kibibyte;
using tallowick::test::mebibyte;

using tallowick::testing::dialogFrom;

// A dialog whose message is `bytes` long.
Dialog dialogOf(std::size_t bytes)
{
    Dialog dialog = dialogFrom(R"({"ID": "d", "Title": "Hello"})");
    dialog.message = LocalizedText(std::string(bytes, 'm'));
    return dialog;
}

// What a copy of `value` holds on the heap beside itself, as allocated.
template <class T>
std::size_t heapHeldBy(const T& value)
{
    const std::int64_t before = HeapMeter::threadBytes();
    const T copy(value);
    return static_cast<std::size_t>(std::max<std::int64_t>(0, HeapMeter::threadBytes() - before));
}

AgentResponse answered(std::map<std::string, std::string> fields = {})
{
    RunResult result;
    result.outcome = RunOutcome::dismissed;
    result.fields = std::move(fields);
    return AgentResponse(AgentResponse::Result{result});
}

class EngineHoldingsTest : public tallowick::testing::EngineTest {
protected:
    // Alice (1001, at the console, in a session) holds a place, as her
    // connection would; each show is charged as her request would be.
    void useLedger(PeerLimits limits)
    {
        ledger = Ledger::create(limits);
        place = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
        ASSERT_TRUE(place);
    }

    // A show of alice's, as her connection makes it; the reply lands in
    // `reply`.
    void show(Dialog dialog, bool wait, std::map<std::string, std::string> environment = {},
              std::uint64_t waiterKey = 0)
    {
        reply.reset();
        ShowRequest request;
        request.dialog = std::move(dialog);
        request.wait = wait;
        request.environment = std::move(environment);
        ShowContext context;
        context.charge = std::make_shared<Ledger::Charge>(*ledger->charge(place->account(), 0));
        // What the request's values hold, as reading it charged them.
        context.charge->resize(heapHeldBy(request) + ledger->limits().bytesPerRequest);
        context.waiterKey = waiterKey;
        requestCharge = context.charge;
        auto ask = [](Engine* engine, ShowRequest request, ShowContext context,
                      std::optional<DaemonResponse>* reply) -> asio::awaitable<void> {
            *reply = co_await engine->show(std::move(request), Caller{1001, 4711}, std::move(context));
        };
        asio::co_spawn(context_(), ask(engine.get(), std::move(request), std::move(context), &reply),
                       asio::detached);
    }
    asio::io_context& context_() { return context; }

    const DaemonResponse& replied()
    {
        if (!drive([&] { return reply.has_value(); }))
            throw std::runtime_error("no reply; log:\n" + log.joined());
        return *reply;
    }
    std::string queuedRunID()
    {
        const auto* queued = replied().as<DaemonResponse::Queued>();
        if (!queued)
            throw std::runtime_error("not queued: " + XPCCodec::encode(*reply));
        return queued->runID;
    }
    std::size_t held(const std::string& runID) const
    {
        const auto found = engine->holdings().find(runID);
        return found == engine->holdings().end() ? 0 : found->second.bytes();
    }

    std::shared_ptr<Ledger> ledger;
    std::unique_ptr<Ledger::Place> place;
    std::shared_ptr<Ledger::Charge> requestCharge;
    std::optional<DaemonResponse> reply;
};

// The run of a user's dialog is charged what its dialog really holds (not
// an estimate from the request) for as long as it waits and is shown, and
// then what its result holds; the request keeps only what waiting for its
// reply takes.
TEST_F(EngineHoldingsTest, ARunIsChargedWhatItHoldsWhileItExistsAndThenItsResult)
{
    useLedger({});
    auto hand = agent(1001);
    show(dialogOf(mebibyte), false);
    const std::string runID = queuedRunID();
    ASSERT_EQ(engine->queue().items().size() + engine->presenting().size(), 1u);
    const std::size_t dialogHolds = heapHeldBy(dialogOf(mebibyte));
    EXPECT_GE(held(runID), dialogHolds);
    EXPECT_LE(held(runID), dialogHolds + 4 * kibibyte);
    EXPECT_LE(requestCharge->bytes(), ledger->limits().bytesPerRequest + ledger->limits().replyAllowance);

    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
    ASSERT_TRUE(waitFor(*hand, "present"));
    EXPECT_GE(held(runID), dialogHolds) << "still held while it is shown";
    hand->answer(answered());
    ASSERT_TRUE(drive([&] { return engine->keptResult(runID) != nullptr; })) << log.joined();
    EXPECT_LE(held(runID), 4 * kibibyte) << "its result, which is small";
    EXPECT_GT(held(runID), 0u);
    requestCharge.reset();
    EXPECT_EQ(ledger->bytes(1001, Ledger::Pool::sessionUsers), held(runID));
}

// While its caller waits for the answer, a user's show holds on the heap
// what it is charged and no more: its queued run, and what waiting for the
// reply keeps. No second copy of its dialog waits with the caller.
TEST_F(EngineHoldingsTest, AWaitingShowHoldsNoMoreThanItIsCharged)
{
    useLedger({});
    const std::size_t before = HeapWatch::heapInUse();
    show(dialogOf(6 * mebibyte), true, {}, 7);
    ASSERT_TRUE(drive([&] { return engine->waiterCount() == 1; })) << log.joined();
    ASSERT_EQ(engine->queue().items().size(), 1u);
    const std::size_t after = HeapWatch::heapInUse();
    const std::size_t charged = ledger->chargedBytes();
    EXPECT_GE(charged, 6 * mebibyte) << "the run, charged at its size";
    EXPECT_LE(after - std::min(after, before), charged + 512 * kibibyte)
        << "heap held beyond the charges: " << (after - before) / kibibyte << " KiB, charged "
        << charged / kibibyte << " KiB";
    engine->withdrawWaiters(7);
    EXPECT_TRUE(replied().as<DaemonResponse::Result>());
}

// A form of alice's whose answer may take megabytes: a text field.
Dialog formOf(std::size_t bytes)
{
    Dialog dialog = dialogOf(bytes);
    dialog.fields.push_back(Field("notes", FieldType::text, LocalizedText("Notes")));
    return dialog;
}

// A user's run is shown whatever its user holds, in its turn: nothing is
// set apart for its answer beforehand, so a form on screen leaves its user
// its share for its own next dialogs (1.4 MB and 5 MB ones here, of a
// user who may hold 48 MiB). Sending it is charged to her whatever she
// holds, and so is her answer once it comes, and it is kept.
TEST_F(EngineHoldingsTest, AFormOnScreenLeavesItsUserHerShare)
{
    useLedger({});
    auto hand = agent(1001);
    Dialog form = formOf(100);
    form.fields.push_back(Field("more", FieldType::textarea, LocalizedText("More")));
    show(form, false);
    const std::string hers = queuedRunID();
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
    ASSERT_TRUE(waitFor(*hand, "present"));
    requestCharge.reset();
    EXPECT_LE(ledger->bytes(1001, Ledger::Pool::sessionUsers), held(hers) + 64 * kibibyte)
        << "nothing set apart for its answer";
    for (const std::size_t bytes : {1400 * 1000, 5 * 1000 * 1000}) {
        SCOPED_TRACE(bytes);
        show(dialogOf(bytes), false);
        EXPECT_TRUE(replied().as<DaemonResponse::Queued>()) << XPCCodec::encode(replied());
    }
    requestCharge.reset();
    hand->answer(answered({{"notes", std::string(600 * kibibyte, 'n')}}));
    ASSERT_TRUE(drive([&] { return engine->keptResult(hers) != nullptr; })) << log.joined();
    EXPECT_GE(held(hers), 600 * kibibyte);
    EXPECT_EQ(engine->keptResult(hers)->fields.at("notes").size(), 600 * kibibyte);
}

// Root's run behind a user's whose user has her share in use is not held
// up: hers is shown in its turn, whatever she holds, and so is root's.
TEST_F(EngineHoldingsTest, AUsersRunIsShownWhateverSheHoldsAndRootsFollows)
{
    useLedger({.bytesPerUser = 16 * mebibyte, .sessionBytes = 16 * mebibyte});
    auto hand = agent(1001);
    std::optional<Ledger::Charge> busy = ledger->charge(place->account(), 16 * mebibyte - 4 * kibibyte);
    ASSERT_TRUE(busy);
    show(formOf(100), false);
    const std::string hers = queuedRunID();
    std::optional<DaemonResponse> queued;
    auto showAsRoot = [](Engine* engine, std::optional<DaemonResponse>* queued) -> asio::awaitable<void> {
        ShowRequest request;
        request.dialog = dialogFrom(R"({"ID": "r", "Title": "From IT"})");
        request.wait = false;
        *queued = co_await engine->show(std::move(request), tallowick::testing::root);
    };
    run(showAsRoot(engine.get(), &queued));
    const std::string roots = queued->as<DaemonResponse::Queued>()->runID;
    for (const std::string& next : {hers, roots}) {
        ASSERT_TRUE(waitFor(*hand, "readiness"));
        hand->answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
        ASSERT_TRUE(waitFor(*hand, "present"));
        EXPECT_EQ(hand->pending->front().request.as<AgentRequest::Present>()->request.run.id, next);
        hand->answer(answered());
        ASSERT_TRUE(drive([&] { return engine->keptResult(next) != nullptr; })) << log.joined();
    }
}

// A form whose answer may take more than its user's whole share beside her
// dialog is shown all the same, and its answer reaches her waiting caller.
TEST_F(EngineHoldingsTest, AFormWhoseAnswerMayTakeMoreThanHerShareIsAnswered)
{
    useLedger({.bytesPerUser = 8 * mebibyte, .sessionBytes = 8 * mebibyte});
    auto hand = agent(1001);
    show(formOf(mebibyte), true, {}, 7);
    ASSERT_TRUE(drive([&] { return engine->waiterCount() == 1; }));
    ASSERT_TRUE(waitFor(*hand, "readiness"));
    hand->answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
    ASSERT_TRUE(waitFor(*hand, "present"));
    const std::string notes(600 * kibibyte, 'n');
    hand->answer(answered({{"notes", notes}}));
    const auto* result = replied().as<DaemonResponse::Result>();
    ASSERT_TRUE(result) << XPCCodec::encode(*reply);
    EXPECT_EQ(result->result.fields.at("notes"), notes);
}

// Each user has at most queuedRunsPerUser dialogs waiting to be shown; the
// next is refused, saying why, and one that has finished makes room.
// Root's are not counted.
TEST_F(EngineHoldingsTest, AUsersDialogsWaitingToBeShownAreBoundedInNumber)
{
    useLedger({.queuedRunsPerUser = 3});
    for (int i = 0; i < 3; ++i) {
        show(dialogOf(100), false);
        queuedRunID();
    }
    show(dialogOf(100), false);
    const auto* refused = replied().as<DaemonResponse::Error>();
    ASSERT_TRUE(refused) << XPCCodec::encode(*reply);
    EXPECT_EQ(refused->code, 20);
    EXPECT_EQ(refused->message, "uid 1001 has 3 dialogs waiting to be shown, as many as it may");
    std::optional<DaemonResponse> roots;
    auto ask = [&]() -> asio::awaitable<void> {
        ShowRequest request;
        request.dialog = dialogOf(100);
        request.wait = false;
        roots = co_await engine->show(std::move(request), Caller{0, 1});
    };
    run(ask());
    EXPECT_TRUE(roots->as<DaemonResponse::Queued>());
}

// A caller that has gone waits no more: its waiter is withdrawn and what
// waiting held comes back, while its dialog stays queued, still charged to
// its user, until it is shown.
TEST_F(EngineHoldingsTest, ACallerThatHasGoneWaitsNoMoreAndItsDialogStays)
{
    useLedger({});
    show(dialogOf(64 * kibibyte), true, {}, 7);
    ASSERT_TRUE(drive([&] { return engine->waiterCount() == 1; }));
    ASSERT_EQ(engine->queue().items().size(), 1u);
    const std::string runID = engine->queue().items().front().id;
    engine->withdrawWaiters(7);
    const auto* result = replied().as<DaemonResponse::Result>();
    ASSERT_TRUE(result) << XPCCodec::encode(*reply);
    EXPECT_EQ(result->result.outcome, RunOutcome::cancelled);
    EXPECT_EQ(engine->waiterCount(), 0u);
    EXPECT_EQ(engine->queue().items().size(), 1u);
    EXPECT_GE(held(runID), 64 * kibibyte);
    engine->withdrawWaiters(7);
    EXPECT_EQ(engine->queue().items().size(), 1u);
}

// A user's kept results are bounded in number: its oldest leave first, and
// `tallowick result` then no longer knows them; the newest always stays.
TEST_F(EngineHoldingsTest, AUsersKeptResultsAreBoundedOldestFirst)
{
    useLedger({.keptResultsPerUser = 2});
    auto hand = agent(1001);
    std::vector<std::string> runs;
    for (int i = 0; i < 3; ++i) {
        show(dialogOf(100), false);
        runs.push_back(queuedRunID());
        ASSERT_TRUE(waitFor(*hand, "readiness"));
        hand->answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
        ASSERT_TRUE(waitFor(*hand, "present"));
        hand->answer(answered());
        ASSERT_TRUE(drive([&] { return engine->keptResult(runs.back()) != nullptr; })) << log.joined();
    }
    EXPECT_EQ(engine->keptResult(runs[0]), nullptr);
    EXPECT_EQ(held(runs[0]), 0u);
    EXPECT_NE(engine->keptResult(runs[1]), nullptr);
    EXPECT_NE(engine->keptResult(runs[2]), nullptr);
}

// Expanding placeholders can make a short dialog enormous (a long value
// repeated): it is done within what the user has free, and refused, saying
// so, once it would take more; what was taken for it comes back.
TEST_F(EngineHoldingsTest, AnExpansionBeyondWhatItsUserHasFreeIsRefused)
{
    useLedger({.bytesPerUser = 8 * mebibyte});
    // 12 MiB once expanded: less than one dialog may carry, more than the
    // user may hold.
    std::string title;
    for (int i = 0; i < 120; ++i)
        title += "{{env.A}}";
    Dialog dialog = dialogFrom(R"({"ID": "d", "Title": "t"})");
    dialog.title = LocalizedText(title);
    show(dialog, false, {{"TALLOWICK_VAR_A", std::string(100 * kibibyte, 'a')}});
    const auto* refused = replied().as<DaemonResponse::Error>();
    ASSERT_TRUE(refused) << XPCCodec::encode(*reply);
    EXPECT_EQ(refused->code, 30);
    EXPECT_TRUE(refused->message.starts_with("Expanding the dialog's placeholders takes more of the daemon's memory "
                                             "than its user has free"))
        << refused->message;
    EXPECT_TRUE(engine->queue().items().empty());
    requestCharge.reset();
    EXPECT_EQ(ledger->bytes(1001, Ledger::Pool::sessionUsers), 0u);
}

// A pass over the queue looks at the runs where they are: however large
// the dialog that waits first, the pass allocates next to nothing.
TEST_F(EngineHoldingsTest, APresentationPassCopiesNoRun)
{
    useLedger({});
    show(dialogOf(4 * mebibyte), false);
    queuedRunID();
    auto pass = [](std::shared_ptr<Engine> engine, std::size_t* peak) -> asio::awaitable<void> {
        HeapMeter::Limit limit(std::numeric_limits<std::size_t>::max() / 4);
        // No agent: the pass finds the lane's first run and leaves it.
        co_await engine->pump();
        *peak = limit.peak();
    };
    std::size_t peak = 0;
    run(pass(engine, &peak));
    EXPECT_LT(peak, 256 * kibibyte) << log.joined();
    EXPECT_EQ(engine->queue().items().size(), 1u);
}


// Results are kept per caller. Root's dialogs answered on a user's screen
// stay root's: the last 200 of them, charged to nobody, whatever the user
// shows of its own meanwhile; the user keeps its own last
// keptResultsPerUser. A result no longer kept says so and why.
TEST_F(EngineHoldingsTest, ResultsAreKeptPerCallerAndSayWhyTheyLeft)
{
    useLedger({});
    const std::size_t perUser = ledger->limits().keptResultsPerUser;
    auto hand = agent(1001);
    auto answerNext = [&](const std::string& runID, std::map<std::string, std::string> fields) {
        ASSERT_TRUE(waitFor(*hand, "readiness"));
        hand->answer(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
        ASSERT_TRUE(waitFor(*hand, "present"));
        hand->answer(answered(std::move(fields)));
        ASSERT_TRUE(drive([&] { return engine->keptResult(runID) != nullptr; })) << log.joined();
    };
    auto showAsRoot = [&] {
        std::optional<DaemonResponse> queued;
        auto ask = [](Engine* engine, std::optional<DaemonResponse>* queued) -> asio::awaitable<void> {
            ShowRequest request;
            request.dialog = dialogFrom(R"({"ID": "r", "Title": "From IT", "Fields": [{"ID": "note", "Label": "Note"}]})");
            request.wait = false;
            *queued = co_await engine->show(std::move(request), tallowick::testing::root);
        };
        run(ask(engine.get(), &queued));
        return queued->as<DaemonResponse::Queued>()->runID;
    };
    auto read = [&](const std::string& runID, std::uint32_t uid) {
        std::optional<DaemonResponse> answer;
        auto ask = [&]() -> asio::awaitable<void> { answer = co_await engine->result(runID, Caller{uid, 1}); };
        run(ask());
        return *answer;
    };

    std::vector<std::string> roots, alices;
    for (std::size_t i = 0; i < FinishedResults::rootCapacity; ++i) {
        roots.push_back(showAsRoot());
        answerNext(roots.back(), {{"note", "answered by alice"}});
        if (i % 5 == 0) {
            show(dialogOf(100), false);
            alices.push_back(queuedRunID());
            answerNext(alices.back(), {});
        }
    }
    ASSERT_EQ(alices.size(), 40u);
    requestCharge.reset();
    for (const std::string& runID : roots) {
        const DaemonResponse kept = read(runID, 0);
        ASSERT_TRUE(kept.as<DaemonResponse::Result>()) << XPCCodec::encode(kept);
        EXPECT_EQ(kept.as<DaemonResponse::Result>()->result.fields.at("note"), "answered by alice");
        EXPECT_EQ(held(runID), 0u) << "root's result charged to the user who answered it";
    }
    const std::size_t gone = alices.size() - perUser;
    for (std::size_t i = 0; i < alices.size(); ++i) {
        const DaemonResponse own = read(alices[i], 1001);
        if (i >= gone) {
            EXPECT_TRUE(own.as<DaemonResponse::Result>()) << i;
            continue;
        }
        EXPECT_EQ(own, DaemonResponse(DaemonResponse::Error{
                           30, "The result of run '" + alices[i] + "' is no longer kept: uid 1001 keeps its last " +
                                   std::to_string(perUser) + " results"}));
        EXPECT_EQ(read(alices[i], 1002), DaemonResponse(DaemonResponse::Error{20, "Not your run"}));
    }
    // Alice is charged for her own results and the notes of those that
    // left, nothing of root's.
    std::size_t hers = 0;
    for (const std::string& runID : alices)
        hers += held(runID);
    EXPECT_GE(ledger->bytes(1001, Ledger::Pool::sessionUsers), hers);
    EXPECT_LE(ledger->bytes(1001, Ledger::Pool::sessionUsers), hers + gone * kibibyte);

    // Root's 201st result makes room by its own oldest.
    const std::string newest = showAsRoot();
    answerNext(newest, {});
    EXPECT_EQ(read(roots[0], 0),
              DaemonResponse(DaemonResponse::Error{30, "The result of run '" + roots[0] +
                                                           "' is no longer kept: root's and workflows' last 200 "
                                                           "results are kept"}));
    EXPECT_TRUE(read(roots[1], 0).as<DaemonResponse::Result>());
    EXPECT_TRUE(read(alices.back(), 1001).as<DaemonResponse::Result>());
}

} // namespace
