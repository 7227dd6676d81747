// The ledger of what local users hold: places by pool, charges before they
// are spent, waiting in order, and the bounded log.

#include "tallowickd/Ledger.hpp"

#include "Support/ByteSizes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tallowick;

namespace {

using tallowick::test::kibibyte;

// A waiter that counts its wakes.
struct Counted {
    std::shared_ptr<int> wakes = std::make_shared<int>(0);
    std::shared_ptr<Ledger::Waiter> waiter;
    explicit Counted(const Ledger& ledger) : waiter(ledger.waiter([wakes = wakes] { ++*wakes; })) {}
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

// Who cannot have a charge waits in line, and is woken once charges come
// back: the first in line first, and nobody takes its turn meanwhile. A
// user over its own share waits apart and holds up nobody else.
TEST(Ledger, WaitersAreServedInOrder)
{
    const auto ledger = Ledger::create({.bytesPerSessionlessUser = 100 * kibibyte, .sessionlessBytes = 100 * kibibyte});
    auto a = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
    auto b = ledger->admit(2002, Ledger::Pool::sessionless, 0, nullptr).place;
    auto c = ledger->admit(2003, Ledger::Pool::sessionless, 0, nullptr).place;
    std::optional<Ledger::Charge> full = ledger->charge(a->account(), 100 * kibibyte);
    ASSERT_TRUE(full);

    Counted first(*ledger);
    Counted second(*ledger);
    EXPECT_FALSE(ledger->charge(b->account(), 60 * kibibyte, first.waiter));
    EXPECT_FALSE(ledger->charge(c->account(), 10 * kibibyte, second.waiter));
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).waiting, 2u);

    // 50 KiB come back: enough for the second, not for the first, who is
    // woken and still waits; the second may not pass it.
    full->resize(50 * kibibyte);
    EXPECT_EQ(*first.wakes, 1);
    EXPECT_FALSE(ledger->charge(b->account(), 60 * kibibyte, first.waiter));
    EXPECT_FALSE(ledger->charge(c->account(), 10 * kibibyte, second.waiter)) << "the first in line goes first";
    EXPECT_FALSE(ledger->charge(a->account(), 1)) << "nobody takes its turn";

    full.reset();
    EXPECT_GE(*first.wakes, 2);
    std::optional<Ledger::Charge> firsts = ledger->charge(b->account(), 60 * kibibyte, first.waiter);
    ASSERT_TRUE(firsts);
    EXPECT_GE(*second.wakes, 1) << "there may be room for the next too";
    EXPECT_TRUE(ledger->charge(c->account(), 10 * kibibyte, second.waiter));
    EXPECT_EQ(ledger->figures(Ledger::Pool::sessionless).waiting, 0u);

    // A waiter that goes away is forgotten: it holds up nobody.
    Counted gone(*ledger);
    EXPECT_FALSE(ledger->charge(a->account(), 90 * kibibyte, gone.waiter));
    gone.waiter.reset();
    EXPECT_TRUE(ledger->charge(a->account(), 10 * kibibyte));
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
    const Ledger::LogPermit later = ledger->mayLog(b->account(), Topic::hello, 60);
    EXPECT_TRUE(later.write);
    EXPECT_EQ(later.leftOut, 2u);

    // A user that held nothing more is forgotten, topics and all.
    a.reset();
    a = ledger->admit(2001, Ledger::Pool::sessionless, 120, nullptr).place;
    EXPECT_TRUE(ledger->mayLog(a->account(), Topic::waiting, 120).write);
}

// A user in a session has bytes reserved that it never waits for: what
// others hold of its pool holds up only what it asks beyond them. One user
// cannot take all of a pool's bytes; and a frame that is still arriving
// leaves room in its user's share and its pool for one that has arrived.
TEST(Ledger, ReservesAreHeldForEachUserInASession)
{
    const auto ledger = Ledger::create({.bytesPerUser = 100 * kibibyte,
                                        .sessionBytes = 150 * kibibyte,
                                        .reservedBytesPerSessionUser = 20 * kibibyte,
                                        .bytesPerRequest = 4 * kibibyte,
                                        .leastReadingBytes = 4 * kibibyte,
                                        .replyAllowance = 2 * kibibyte});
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
    Counted waiting(*ledger);
    EXPECT_FALSE(alices->resize(21 * kibibyte, waiting.waiter));
    const Ledger::PoolFigures figures = ledger->figures(Ledger::Pool::sessionUsers);
    EXPECT_EQ(figures.bytes, 210 * kibibyte);
    EXPECT_EQ(figures.reservedBytes, 60 * kibibyte);
    EXPECT_EQ(figures.peakBytes, 150 * kibibyte);
    EXPECT_EQ(figures.limitBytes, 150 * kibibyte);

    // A frame arriving leaves the room a complete one needs (10 KiB here)
    // in its user's share and in the pool.
    bobs->resize(50 * kibibyte);
    EXPECT_EQ(*waiting.wakes, 1) << "room came back";
    std::optional<Ledger::Charge> arriving = ledger->charge(bob->account(), 0);
    EXPECT_FALSE(arriving->resize(41 * kibibyte, nullptr, Ledger::Turn::arriving));
    EXPECT_TRUE(arriving->resize(40 * kibibyte, nullptr, Ledger::Turn::arriving));
    EXPECT_TRUE(arriving->resize(50 * kibibyte, nullptr, Ledger::Turn::finishing)) << "the room it left";
}

// Work under way waits for room apart from new work: it never holds new
// work up, however long it waits.
TEST(Ledger, WorkUnderWayWaitsApartFromNewWork)
{
    const auto ledger = Ledger::create({.bytesPerSessionlessUser = 100 * kibibyte});
    auto a = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
    std::optional<Ledger::Charge> held = ledger->charge(a->account(), 80 * kibibyte);
    Counted arriving(*ledger);
    std::optional<Ledger::Charge> frame = ledger->charge(a->account(), 0);
    EXPECT_FALSE(frame->resize(30 * kibibyte, arriving.waiter, Ledger::Turn::finishing));
    EXPECT_TRUE(ledger->charge(a->account(), 10 * kibibyte)) << "new work fits, and does not queue behind it";
    held.reset();
    EXPECT_GE(*arriving.wakes, 1);
    EXPECT_TRUE(frame->resize(30 * kibibyte, arriving.waiter, Ledger::Turn::finishing));
}

// Charges move between holders of one account without being given back or
// taken again; one can take what is free now, or be forced past the bound
// (what must be held once it exists), after which the account waits until
// it is back within its share.
TEST(Ledger, ChargesSplitJoinGrowAndForce)
{
    const auto ledger = Ledger::create({.bytesPerSessionlessUser = 100 * kibibyte});
    auto a = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
    std::optional<Ledger::Charge> request = ledger->charge(a->account(), 60 * kibibyte);
    Ledger::Charge kept = request->split(40 * kibibyte);
    EXPECT_EQ(request->bytes(), 20 * kibibyte);
    EXPECT_EQ(kept.bytes(), 40 * kibibyte);
    EXPECT_EQ(kept.uid(), 2001u);
    EXPECT_EQ(ledger->bytes(2001, Ledger::Pool::sessionless), 60 * kibibyte);
    EXPECT_EQ(request->growBy(100 * kibibyte, 30 * kibibyte), 10 * kibibyte) << "what was free beyond 30 KiB";
    EXPECT_EQ(request->growBy(100 * kibibyte), 30 * kibibyte) << "all that was free";
    EXPECT_EQ(request->growBy(1), 0u);
    request->join(std::move(kept));
    EXPECT_EQ(request->bytes(), 100 * kibibyte);
    request->force(150 * kibibyte);
    EXPECT_EQ(ledger->bytes(2001, Ledger::Pool::sessionless), 150 * kibibyte);
    EXPECT_FALSE(ledger->charge(a->account(), 1));
    request->resize(90 * kibibyte);
    EXPECT_TRUE(ledger->charge(a->account(), 1));
    request.reset();
    EXPECT_EQ(ledger->chargedBytes(), 0u);
}

// An agent's place and what its connection holds move to the agents' pool
// together, within its bounds, or not at all.
TEST(Ledger, AnAgentBringsItsBytesWithinTheAgentsBounds)
{
    const auto ledger = Ledger::create(
        {.bytesPerAgentUser = 100 * kibibyte, .agentBytes = 100 * kibibyte, .reservedBytesPerAgentUser = 0});
    auto alice = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    auto bob = ledger->admit(1002, Ledger::Pool::sessionUsers, 0, nullptr).place;
    auto bobsAgent = ledger->admit(1002, Ledger::Pool::sessionUsers, 0, nullptr).place;
    std::optional<Ledger::Charge> bobsBuffer = ledger->charge(bobsAgent->account(), 80 * kibibyte);
    ASSERT_TRUE(bobsAgent->becomeAgent(&*bobsBuffer));
    EXPECT_EQ(ledger->bytes(1002, Ledger::Pool::agents), 80 * kibibyte);
    EXPECT_EQ(ledger->bytes(1002, Ledger::Pool::sessionUsers), 0u);
    std::optional<Ledger::Charge> alicesBuffer = ledger->charge(alice->account(), 30 * kibibyte);
    EXPECT_FALSE(alice->becomeAgent(&*alicesBuffer)) << "30 KiB more than the agents may hold";
    EXPECT_EQ(alice->pool(), Ledger::Pool::sessionUsers);
    EXPECT_EQ(ledger->bytes(1001, Ledger::Pool::sessionUsers), 30 * kibibyte);
    bobsBuffer.reset();
    EXPECT_TRUE(alice->becomeAgent(&*alicesBuffer));
    EXPECT_EQ(ledger->bytes(1001, Ledger::Pool::agents), 30 * kibibyte);
}

// A connection that waits for room and then registers its agent moves to
// the agents' pool; the account it waited on, holding nothing more, is
// forgotten. Its next ask must not touch that account's queue.
TEST(Ledger, AWaiterOutlivesTheAccountItWaitedOn)
{
    const auto ledger = Ledger::create({.bytesPerUser = 40 * kibibyte,
                                        .reservedBytesPerSessionUser = 0,
                                        .bytesPerRequest = kibibyte,
                                        .leastReadingBytes = kibibyte,
                                        .replyAllowance = kibibyte});
    auto place = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    Counted waiting(*ledger);
    std::optional<Ledger::Charge> others = ledger->charge(place->account(), 30 * kibibyte);
    std::optional<Ledger::Charge> buffer = ledger->charge(place->account(), 10 * kibibyte);
    ASSERT_TRUE(others && buffer);
    EXPECT_FALSE(buffer->resize(20 * kibibyte, waiting.waiter, Ledger::Turn::arriving)) << "the share is spent";
    others.reset();
    ASSERT_TRUE(place->becomeAgent(&*buffer));
    EXPECT_EQ(ledger->places(1001, Ledger::Pool::sessionUsers), 0u);
    EXPECT_TRUE(buffer->resize(20 * kibibyte, waiting.waiter, Ledger::Turn::arriving)) << "among the agents";
    EXPECT_EQ(ledger->bytes(1001, Ledger::Pool::agents), 20 * kibibyte);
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

// Reservations, room set apart with nothing behind it yet, are reported
// apart from the charges, as they grow, shrink and go.
TEST(Ledger, ReservationsAreReportedApart)
{
    const auto ledger = Ledger::create();
    auto alice = ledger->admit(1001, Ledger::Pool::sessionUsers, 0, nullptr).place;
    std::optional<Ledger::Charge> backed = ledger->charge(alice->account(), 100 * kibibyte);
    {
        Ledger::Charge room = *ledger->charge(alice->account(), 0);
        room.setReservation();
        room.force(300 * kibibyte);
        EXPECT_EQ(ledger->reservationBytes(), 300 * kibibyte);
        EXPECT_EQ(ledger->chargedBytes(), 400 * kibibyte);
        Ledger::Charge moved = std::move(room);
        moved.resize(200 * kibibyte);
        EXPECT_EQ(ledger->reservationBytes(), 200 * kibibyte);
    }
    EXPECT_EQ(ledger->reservationBytes(), 0u);
    EXPECT_EQ(ledger->chargedBytes(), 100 * kibibyte);
}

// A charge with memory behind only part of it (a frame announced whole but
// still arriving, a request whose reply is not made yet) reports the rest
// with the reservations, as it grows, shrinks, is split and joined, until
// memory comes into being behind it; what work filling such room has
// allocated so far (the gauge) comes off the reservations.
TEST(Ledger, ChargesBackedInPartReportTheirRoomApart)
{
    using Step = std::function<void(Ledger::Charge& charge, std::optional<Ledger::Charge>& aside)>;
    const struct {
        const char* name;
        Step step;
        std::size_t bytes;     // the charge's, afterwards
        std::size_t backed;    // of them
        std::size_t reserved;  // the ledger's reservations
    } cases[] = {
        {"40 KiB of 100 backed", [](auto&, auto&) {}, 100, 40, 60},
        {"what it grows by has nothing behind it",
         [](Ledger::Charge& charge, auto&) { ASSERT_TRUE(charge.resize(150 * kibibyte)); }, 150, 40, 110},
        {"so too what it takes of what is free", [](Ledger::Charge& charge, auto&) { charge.growBy(20 * kibibyte); },
         120, 40, 80},
        {"and what it is forced to", [](Ledger::Charge& charge, auto&) { charge.force(200 * kibibyte); }, 200, 40,
         160},
        {"shrinking comes off the room first", [](Ledger::Charge& charge, auto&) { charge.resize(70 * kibibyte); },
         70, 40, 30},
        {"then off what memory stands behind", [](Ledger::Charge& charge, auto&) { charge.resize(30 * kibibyte); },
         30, 30, 0},
        {"memory given back leaves the room as it was",
         [](Ledger::Charge& charge, auto&) { charge.shed(10 * kibibyte); }, 90, 30, 60},
        {"what is split off takes the part memory stands behind",
         [](Ledger::Charge& charge, std::optional<Ledger::Charge>& aside) {
             aside = charge.split(50 * kibibyte);
             EXPECT_EQ(aside->backedBytes(), 50 * kibibyte);
         },
         50, 0, 50},
        {"an ordinary charge joined brings what stands behind it",
         [](Ledger::Charge& charge, std::optional<Ledger::Charge>& aside) {
             aside = charge.split(0);
             ASSERT_TRUE(aside->resize(20 * kibibyte));
             charge.join(std::move(*aside));
         },
         120, 60, 60},
        {"a reservation joined brings nothing behind it",
         [](Ledger::Charge& charge, std::optional<Ledger::Charge>& aside) {
             aside = charge.split(0);
             aside->setReservation();
             ASSERT_TRUE(aside->resize(30 * kibibyte));
             charge.join(std::move(*aside));
         },
         130, 40, 90},
        {"memory behind all of it", [](Ledger::Charge& charge, auto&) { charge.setBacked(500 * kibibyte); }, 100, 100,
         0},
        {"moved whole", [](Ledger::Charge& charge, std::optional<Ledger::Charge>& aside) {
             aside = std::move(charge);
             EXPECT_EQ(charge.bytes(), 0u);
             charge = std::move(*aside);
         },
         100, 40, 60},
        {"work filling the room counts what it allocated so far",
         [](Ledger::Charge& charge, auto&) { charge.roomGauge()->fetch_add(25 * kibibyte); }, 100, 40, 35},
        {"and more than the room counts for no less than nothing",
         [](Ledger::Charge& charge, auto&) { charge.roomGauge()->fetch_add(80 * kibibyte); }, 100, 40, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ledger = Ledger::create({.bytesPerSessionlessUser = 1024 * kibibyte});
        auto place = ledger->admit(2001, Ledger::Pool::sessionless, 0, nullptr).place;
        std::optional<Ledger::Charge> aside;
        {
            Ledger::Charge charge = *ledger->charge(place->account(), 100 * kibibyte);
            EXPECT_EQ(charge.backedBytes(), 100 * kibibyte) << "an ordinary charge: memory behind all of it";
            charge.setBacked(40 * kibibyte);
            c.step(charge, aside);
            EXPECT_EQ(charge.bytes(), c.bytes * kibibyte);
            EXPECT_EQ(charge.backedBytes(), c.backed * kibibyte);
            EXPECT_EQ(ledger->reservationBytes(), c.reserved * kibibyte);
        }
        aside.reset();
        EXPECT_EQ(ledger->chargedBytes(), 0u);
        EXPECT_EQ(ledger->reservationBytes(), 0u) << "nothing is held";
    }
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
    const Ledger::LogPermit later = ledger->mayLogLine(a->account(), 60);
    EXPECT_TRUE(later.write);
    EXPECT_EQ(later.leftOut, 2u);
}

} // namespace
