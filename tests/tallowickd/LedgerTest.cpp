// The ledger of what local users hold: places by pool, charges before they
// are spent, waiting in order, and the bounded log.

#include "tallowickd/Ledger.hpp"

#include "Support/ByteSizes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tallowick;

namespace {

using tallowick::test::kibibyte;

// A waiter that keeps what it is granted.
struct Granted {
    std::shared_ptr<std::vector<Ledger::Charge>> charges = std::make_shared<std::vector<Ledger::Charge>>();
    Ledger::Waiter waiter;
    explicit Granted(Ledger& ledger)
        : waiter(ledger.waiter([charges = charges](Ledger::Charge charge) { charges->push_back(std::move(charge)); }))
    {
    }
    std::size_t bytes() const
    {
        std::size_t sum = 0;
        for (const Ledger::Charge& charge : *charges)
            sum += charge.bytes();
        return sum;
    }
};

Ledger::AccountRef accountOf(const std::unique_ptr<Ledger::Place>& place)
{
    return place ? place->account() : nullptr;
}

// A user's charges never pass its share, nor all users' theirs; what is
// given back is there for the next, whoever holds what.
TEST(Ledger, ChargesStayWithinTheUsersShareAndThePools)
{
    const auto ledger = Ledger::create({.bytesPerUser = 100 * kibibyte, .bytesPerSessionlessUser = 100 * kibibyte, .sessionlessBytes = 150 * kibibyte});
    auto a = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
    auto b = ledger->admit(2002, Ledger::Pool::sessionless, 0, nullptr).place;
    auto alice = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    struct Step {
        std::string name;
        std::unique_ptr<Ledger::Place>* who;
        std::size_t bytes;
        bool granted;
    };
    std::vector<std::optional<Ledger::Charge>> held;
    const Step steps[] = {
        {"a takes most of its share", &a, 90 * kibibyte, true},
        {"and not past it", &a, 20 * kibibyte, false},
        {"b takes what the pool has left", &b, 60 * kibibyte, true},
        {"not a byte more for b", &b, 1, false},
        {"a user in a session draws on a pool of its own", &alice, 100 * kibibyte, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        held.push_back(ledger->charge(accountOf(*step.who), step.bytes));
        EXPECT_EQ(held.back().has_value(), step.granted);
    }
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).bytes, 150 * kibibyte);
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).peakBytes, 150 * kibibyte);
    EXPECT_EQ(ledger->chargedBytes(), 250 * kibibyte);

    // Shrinking always works; growing as taking.
    ASSERT_TRUE(held[0]);
    EXPECT_TRUE(held[0]->resize(10 * kibibyte));
    EXPECT_FALSE(held[0]->resize(95 * kibibyte)) << "80 KiB more would pass the pool";
    EXPECT_TRUE(held[0]->resize(90 * kibibyte));
    held.clear();
    EXPECT_EQ(ledger->chargedBytes(), 0u);
    EXPECT_EQ(ledger->peakChargedBytes(), 250 * kibibyte);
}

// Who cannot have a charge may wait: the moment charges come back that
// make room for it, it is granted the charge, oldest first, and an ask
// that does not fit holds up none behind it whose ask does. A waiter has
// one ask at a time; one that goes is forgotten.
TEST(Ledger, AWaitersAskIsGrantedTheMomentItFits)
{
    const auto ledger = Ledger::create({.bytesPerSessionlessUser = 100 * kibibyte, .sessionlessBytes = 100 * kibibyte});
    auto a = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
    auto b = ledger->admit(2002, Ledger::Pool::sessionless, 0, nullptr).place;
    auto c = ledger->admit(2003, Ledger::Pool::sessionless, 0, nullptr).place;
    std::optional<Ledger::Charge> full = ledger->charge(a->account(), 100 * kibibyte);
    ASSERT_TRUE(full);

    Granted large(*ledger);
    Granted small(*ledger);
    EXPECT_FALSE(ledger->charge(b->account(), 60 * kibibyte, &large.waiter));
    EXPECT_FALSE(ledger->charge(c->account(), 10 * kibibyte, &small.waiter));
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).waiting, 2u);
    EXPECT_TRUE(large.waiter.waiting());

    // 50 KiB come back: enough for the small ask, not the large one, which
    // holds it up no more.
    full->resize(50 * kibibyte);
    EXPECT_EQ(small.bytes(), 10 * kibibyte);
    EXPECT_TRUE(large.charges->empty());
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).waiting, 1u);
    EXPECT_EQ(ledger->bytes(2003, Ledger::Pool::sessionless), 10 * kibibyte) << "granted is charged";

    full.reset();
    EXPECT_EQ(large.bytes(), 60 * kibibyte);
    EXPECT_FALSE(large.waiter.waiting());
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).waiting, 0u);

    // Asking again puts the new ask in place of the old; a waiter that
    // goes takes its ask with it.
    Granted gone(*ledger);
    EXPECT_FALSE(ledger->charge(a->account(), 90 * kibibyte, &gone.waiter));
    EXPECT_FALSE(ledger->charge(a->account(), 80 * kibibyte, &gone.waiter));
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).waiting, 1u);
    gone.waiter = Ledger::Waiter();
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).waiting, 0u);
    large.charges->clear();
    small.charges->clear();
    EXPECT_EQ(ledger->chargedBytes(), 0u);
}

// A waiter whose ask would not fit for long (a whole share, while others
// of its pool hold what they hold) stops nobody behind it: every ask that
// fits as charges come back is granted, however often, and the large one
// once there is room for it.
TEST(Ledger, AnAskThatDoesNotFitHoldsUpNobody)
{
    const auto ledger = Ledger::create({.bytesPerSessionlessUser = 64 * kibibyte, .sessionlessBytes = 64 * kibibyte});
    auto holder = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
    auto asker = ledger->admit(2002, Ledger::Pool::sessionless, 0, nullptr).place;
    std::optional<Ledger::Charge> held = ledger->charge(holder->account(), 32 * kibibyte);
    Granted head(*ledger);
    EXPECT_FALSE(ledger->charge(asker->account(), 64 * kibibyte, &head.waiter));
    std::vector<std::unique_ptr<Granted>> behind;
    for (int round = 0; round < 10; ++round) {
        std::optional<Ledger::Charge> filler = ledger->charge(holder->account(), 32 * kibibyte);
        ASSERT_TRUE(filler) << round;
        behind.push_back(std::make_unique<Granted>(*ledger));
        EXPECT_FALSE(ledger->charge(asker->account(), 16 * kibibyte, &behind.back()->waiter));
        filler.reset();
        EXPECT_EQ(behind.back()->bytes(), 16 * kibibyte) << "round " << round;
        behind.back()->charges->clear();
    }
    EXPECT_TRUE(head.waiter.waiting());
    held.reset();
    EXPECT_EQ(head.bytes(), 64 * kibibyte);
}

// Users without a session share a pool of places: when it is full the user
// holding the most (two more than the newcomer at least) gives up its
// longest-held place, else the newcomer is refused. A user in a session
// keeps its reserved places whatever the others hold, and an agent moves to
// places of its own.
TEST(Ledger, PlacesByPool)
{
    const auto ledger = Ledger::create({.connectionsPerUser = 4,
                                        .reservedPerSessionUser = 2,
                                        .sessionSharedPlaces = 1,
                                        .sessionlessPlaces = 4,
                                        .agentsPerUser = 1,
                                        .agentPlaces = 2});
    std::vector<Ledger::Eviction> evicted;
    auto evict = [&](const Ledger::Eviction& eviction) { evicted.push_back(eviction); };
    std::vector<std::unique_ptr<Ledger::Place>> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(std::move(ledger->admit(2001, Ledger::Pool::sessionless, 0, evict).place));
    EXPECT_EQ(ledger->admit(2001, Ledger::Pool::sessionless, 0, evict).refusal, Ledger::Refusal::userLimit);

    // 2002 takes two of 2001's places; its third finds them even.
    for (int i = 0; i < 2; ++i) {
        auto admitted = ledger->admit(2002, Ledger::Pool::sessionless, 0, evict);
        ASSERT_TRUE(admitted.place) << i;
        held.push_back(std::move(admitted.place));
    }
    ASSERT_EQ(evicted.size(), 2u);
    EXPECT_EQ(evicted[0].uid, 2001u);
    EXPECT_EQ(evicted[0].held, 4u);
    EXPECT_EQ(evicted[0].forUID, 2002u);
    EXPECT_EQ(ledger->admit(2002, Ledger::Pool::sessionless, 0, evict).refusal, Ledger::Refusal::poolLimit);
    EXPECT_FALSE(held[0]->account()) << "a place given up counts for nothing";
    EXPECT_EQ(ledger->places(2001, Ledger::Pool::sessionless), 2u);

    // Alice is logged in: two places of her own and the one shared place.
    std::vector<std::unique_ptr<Ledger::Place>> alices;
    for (int i = 0; i < 3; ++i) {
        auto admitted = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, evict);
        ASSERT_TRUE(admitted.place) << i;
        alices.push_back(std::move(admitted.place));
    }
    EXPECT_EQ(ledger->admit(1001, Ledger::Pool::sessionUsers, 0, evict).refusal, Ledger::Refusal::poolLimit);
    std::unique_ptr<Ledger::Place> bobs = ledger->admit(1002, Ledger::Pool::sessionUsers, 0, evict).place;
    EXPECT_TRUE(bobs) << "bob's own place";
    EXPECT_EQ(evicted.size(), 2u) << "nobody in a session gives way";

    // Her agent moves to the agents' places; a second one finds none.
    EXPECT_TRUE(alices[2]->becomeAgent());
    EXPECT_EQ(alices[2]->pool(), Ledger::Pool::agents);
    EXPECT_FALSE(alices[1]->becomeAgent());
    EXPECT_EQ(alices[1]->pool(), Ledger::Pool::sessionUsers);
    EXPECT_EQ(ledger->places(1001, Ledger::Pool::sessionUsers), 2u);
    EXPECT_EQ(ledger->places(1001, Ledger::Pool::agents), 1u);

    // Places given back are free again.
    alices.clear();
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionUsers).places, 1u);
    EXPECT_EQ(ledger->figures(Ledger::Pool::agents).places, 0u);
}

// Lines about a user are permitted once per topic while the user holds a
// place, and all lines of a pool at a bounded rate, which says how many
// were left out. Users in a session have a rate of their own.
TEST(Ledger, LinesAboutUsersAreBounded)
{
    const auto ledger = Ledger::create({.logLinesAtOnce = 2, .logLineSeconds = 60});
    auto a = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
    auto b = ledger->admit(2002, Ledger::Pool::sessionless, 0, nullptr).place;
    auto c = ledger->admit(2003, Ledger::Pool::sessionless, 0, nullptr).place;
    auto alice = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    using Topic = Ledger::Topic;
    EXPECT_TRUE(ledger->mayLog(a->account(), Topic::waiting, 0).write);
    EXPECT_FALSE(ledger->mayLog(a->account(), Topic::waiting, 0).write) << "once per topic";
    EXPECT_TRUE(ledger->mayLog(a->account(), Topic::hello, 0).write);
    EXPECT_FALSE(ledger->mayLog(b->account(), Topic::waiting, 0).write) << "the pool's rate";
    EXPECT_FALSE(ledger->mayLog(c->account(), Topic::waiting, 0).write);
    EXPECT_TRUE(ledger->mayLog(alice->account(), Topic::waiting, 0).write) << "a rate of their own";
    const LogPermit later = ledger->mayLog(b->account(), Topic::hello, 60);
    EXPECT_TRUE(later.write);
    EXPECT_EQ(later.leftOut, 2u);

    // A user that held nothing more is forgotten, topics and all.
    a.reset();
    a = ledger->admit(2001, Ledger::Pool::sessionless, 120, nullptr).place;
    EXPECT_TRUE(ledger->mayLog(a->account(), Topic::waiting, 120).write);
}

// A user in a session has bytes reserved that it never waits for: what
// others hold of its pool holds up only what it asks beyond them. One user
// cannot take all of a pool's bytes.
TEST(Ledger, ReservesAreHeldForEachUserInASession)
{
    const auto ledger = Ledger::create({.bytesPerUser = 100 * kibibyte,
                                        .sessionBytes = 150 * kibibyte,
                                        .reservedBytesPerSessionUser = 20 * kibibyte});
    auto bob = ledger->admit(1002, Ledger::Pool::sessionUsers, 0, nullptr).place;
    auto carol = ledger->admit(1003, Ledger::Pool::sessionUsers, 0, nullptr).place;
    auto alice = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    std::optional<Ledger::Charge> bobs = ledger->charge(bob->account(), 100 * kibibyte);
    std::optional<Ledger::Charge> carols = ledger->charge(carol->account(), 90 * kibibyte);
    ASSERT_TRUE(bobs && carols) << "each within its share; beyond the reserves, 150 KiB in all";
    EXPECT_FALSE(ledger->charge(carol->account(), 1)) << "the pool is spent";
    // Alice's reserve is hers, whoever holds the rest.
    std::optional<Ledger::Charge> alices = ledger->charge(alice->account(), 20 * kibibyte);
    ASSERT_TRUE(alices);
    EXPECT_FALSE(alices->resize(21 * kibibyte));
    const Ledger::PoolFigures figures = ledger->figures(Ledger::Pool::sessionUsers);
    EXPECT_EQ(figures.bytes, 210 * kibibyte);
    EXPECT_EQ(figures.reservedBytes, 60 * kibibyte);
    EXPECT_EQ(figures.peakBytes, 150 * kibibyte);
    EXPECT_EQ(figures.limitBytes, 150 * kibibyte);
    bobs->resize(50 * kibibyte);
    EXPECT_TRUE(alices->resize(21 * kibibyte)) << "room came back";
}

// Charges move between holders of one account without being given back or
// taken again; one can take what is free now, or be forced past the bound
// (what must be held once it exists), after which the account waits until
// it is back within its share.
TEST(Ledger, ChargesSplitGrowAndForce)
{
    const auto ledger =
        Ledger::create({.bytesPerSessionlessUser = 100 * kibibyte, .sessionlessBytes = 120 * kibibyte});
    auto a = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
    std::optional<Ledger::Charge> request = ledger->charge(a->account(), 60 * kibibyte);
    Ledger::Charge kept = request->split(40 * kibibyte);
    EXPECT_EQ(request->bytes(), 20 * kibibyte);
    EXPECT_EQ(kept.bytes(), 40 * kibibyte);
    EXPECT_EQ(kept.uid(), 2001u);
    EXPECT_EQ(ledger->bytes(2001, Ledger::Pool::sessionless), 60 * kibibyte);
    EXPECT_EQ(request->growBy(10 * kibibyte), 10 * kibibyte) << "at most what was asked";
    EXPECT_EQ(request->growBy(100 * kibibyte), 30 * kibibyte) << "all that was free";
    EXPECT_EQ(request->growBy(1), 0u);
    kept = Ledger::Charge();
    EXPECT_EQ(ledger->bytes(2001, Ledger::Pool::sessionless), 60 * kibibyte) << "the charge moved over it went";
    EXPECT_TRUE(request->resize(100 * kibibyte));
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).forcedBeyondBytes, 0u);
    request->force(150 * kibibyte);
    EXPECT_EQ(ledger->bytes(2001, Ledger::Pool::sessionless), 150 * kibibyte);
    // How far past its pool's bound it went is said beside the peak.
    const Ledger::PoolFigures figures = ledger->figures(Ledger::Pool::sessionless);
    EXPECT_EQ(figures.peakBytes, 150 * kibibyte);
    EXPECT_EQ(figures.forcedBeyondBytes, 30 * kibibyte);
    EXPECT_FALSE(ledger->charge(a->account(), 1));
    // A charge of nothing, to force or grow later, is had whatever the
    // account holds: it is where a person's answer is charged.
    std::optional<Ledger::Charge> answer = ledger->charge(a->account(), 0);
    ASSERT_TRUE(answer);
    answer->force(10 * kibibyte);
    EXPECT_EQ(ledger->bytes(2001, Ledger::Pool::sessionless), 160 * kibibyte);
    answer.reset();
    request->resize(90 * kibibyte);
    EXPECT_TRUE(ledger->charge(a->account(), 1));
    request.reset();
    EXPECT_EQ(ledger->chargedBytes(), 0u);
}

// An agent's place moves to the agents' pool, within its bounds; what its
// connection was charged before stays where it was charged until given
// back, and what it is charged from then on goes to the agents.
TEST(Ledger, AnAgentsPlaceMovesAndWhatItHeldStaysWhereItWasCharged)
{
    const auto ledger = Ledger::create({.agentsPerUser = 1, .bytesPerAgentUser = 100 * kibibyte});
    auto bobsAgent = ledger->admit(1002, Ledger::Pool::sessionUsers, 0, nullptr).place;
    std::optional<Ledger::Charge> before = ledger->charge(bobsAgent->account(), 80 * kibibyte);
    ASSERT_TRUE(bobsAgent->becomeAgent());
    EXPECT_EQ(ledger->places(1002, Ledger::Pool::agents), 1u);
    EXPECT_EQ(ledger->places(1002, Ledger::Pool::sessionUsers), 0u);
    EXPECT_EQ(ledger->bytes(1002, Ledger::Pool::sessionUsers), 80 * kibibyte);
    std::optional<Ledger::Charge> after = ledger->charge(bobsAgent->account(), 30 * kibibyte);
    EXPECT_EQ(ledger->bytes(1002, Ledger::Pool::agents), 30 * kibibyte);
    before.reset();
    EXPECT_EQ(ledger->bytes(1002, Ledger::Pool::sessionUsers), 0u);
    auto secondAgent = ledger->admit(1002, Ledger::Pool::sessionUsers, 0, nullptr).place;
    EXPECT_FALSE(secondAgent->becomeAgent()) << "one agent of bob's at a time";
    EXPECT_EQ(secondAgent->pool(), Ledger::Pool::sessionUsers);
}

// A connection that waits for room and then registers its agent moves to
// the agents' pool; the account its ask waits on stays while the ask names
// it, and once the connection asks again among the agents, it is
// forgotten, with nothing left in it.
TEST(Ledger, AWaiterOutlivesTheAccountItWaitedOn)
{
    const auto ledger = Ledger::create({.bytesPerUser = 40 * kibibyte, .reservedBytesPerSessionUser = 0});
    auto place = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    Granted waiting(*ledger);
    std::optional<Ledger::Charge> others = ledger->charge(place->account(), 30 * kibibyte);
    ASSERT_TRUE(others);
    EXPECT_FALSE(ledger->charge(place->account(), 20 * kibibyte, &waiting.waiter)) << "the share is spent";
    ASSERT_TRUE(place->becomeAgent());
    others.reset();
    EXPECT_EQ(waiting.bytes(), 20 * kibibyte) << "granted where it waited";
    waiting.charges->clear();
    EXPECT_EQ(ledger->places(1001, Ledger::Pool::sessionUsers), 0u);
    EXPECT_TRUE(ledger->charge(place->account(), 20 * kibibyte, &waiting.waiter)) << "among the agents";
    EXPECT_EQ(ledger->bytes(1001, Ledger::Pool::agents), 0u) << "given back as it went";
    std::size_t listed = 0;
    for (const Ledger::AccountFigures& account : ledger->accounts())
        listed += account.pool == Ledger::Pool::sessionUsers;
    EXPECT_EQ(listed, 0u) << "the account it waited on is forgotten";
}

// A charge names its account for as long as it lives, empty or not: its
// account is not forgotten meanwhile, so nothing can be charged to one the
// ledger no longer lists, however its places come and go.
TEST(Ledger, NothingIsChargedToAnAccountTheLedgerForgot)
{
    const auto ledger = Ledger::create();
    {
        auto place = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
        Ledger::Charge empty = *ledger->charge(place->account(), 0);
        place.reset();
        empty.force(100 * kibibyte);
        EXPECT_EQ(ledger->bytes(2001, Ledger::Pool::sessionless), 100 * kibibyte);
        auto again = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
        const Ledger::Charge more = *ledger->charge(again->account(), 10 * kibibyte);
        EXPECT_EQ(ledger->bytes(2001, Ledger::Pool::sessionless), 110 * kibibyte) << "one account for the user";
        empty.release();
        EXPECT_EQ(ledger->accounts().size(), 1u) << "named still, by charges and a place";
    }
    EXPECT_TRUE(ledger->accounts().empty());
}

// Each agent's user has room of its own among the agents for its replies:
// two other users' agents holding the whole pool leave the console user's
// agent its reserve, and no more; ten times a typical reply fits it.
TEST(Ledger, AnAgentsUserKeepsRoomForItsRepliesWhateverOtherAgentsHold)
{
    const auto ledger = Ledger::create({.bytesPerAgentUser = 1024 * kibibyte, .agentBytes = 1024 * kibibyte});
    std::vector<std::unique_ptr<Ledger::Place>> agents;
    for (const std::uint32_t uid : {1001u, 1002u, 1003u}) {
        agents.push_back(ledger->admit(uid, Ledger::Pool::sessionUsers, 0, nullptr).place);
        ASSERT_TRUE(agents.back()->becomeAgent());
    }
    std::optional<Ledger::Charge> first = ledger->charge(agents[0]->account(), 256 * kibibyte + 512 * kibibyte);
    std::optional<Ledger::Charge> second = ledger->charge(agents[1]->account(), 256 * kibibyte + 512 * kibibyte);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(ledger->charge(agents[0]->account(), kibibyte)) << "the pool is spent";
    Ledger::Charge reading = *ledger->charge(agents[2]->account(), 0);
    EXPECT_EQ(reading.growBy(10 * 16 * kibibyte), 10 * 16 * kibibyte) << "a reply ten times the usual";
    EXPECT_EQ(reading.growBy(256 * kibibyte), 256 * kibibyte - 10 * 16 * kibibyte) << "up to its reserve";
    EXPECT_EQ(ledger->figures(Ledger::Pool::agents).reservedBytes, 3 * 256 * kibibyte);
}

// The lines a user's requests make are bounded by its own rate and by its
// pool's: one user cannot use up the others' lines beyond its own.
TEST(Ledger, LinesOfRequestsAreBoundedPerUserAndPerPool)
{
    const auto ledger = Ledger::create({.logLinesAtOnce = 2, .logLineSeconds = 60});
    auto a = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    auto b = ledger->admit(1002, Ledger::Pool::sessionUsers, 0, nullptr).place;
    EXPECT_TRUE(ledger->mayLogLine(a->account(), 0).write);
    EXPECT_TRUE(ledger->mayLogLine(a->account(), 0).write);
    EXPECT_FALSE(ledger->mayLogLine(a->account(), 0).write) << "its own two";
    EXPECT_FALSE(ledger->mayLogLine(b->account(), 0).write) << "and its pool's two";
    const LogPermit later = ledger->mayLogLine(a->account(), 60);
    EXPECT_TRUE(later.write);
    EXPECT_EQ(later.leftOut, 2u);
}

} // namespace
