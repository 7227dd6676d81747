// Drives the ledger of what local users hold with a sequence of operations
// the input chooses (a connection comes or goes, a charge is asked for with
// or without waiting, grows, shrinks, is forced, takes what is free, is
// split, moved over another or given back, a place moves to the agents' pool, a waiter
// comes, withdraws or goes), and checks after every step against a model
// of its own:
//   - every account's figure is the sum of its charges, every pool's the
//     sum of its accounts, and nothing is charged to an account the ledger
//     no longer lists;
//   - every waiter has at most one ask waiting, of a listed account, and
//     the asks of a pool are at most its waiters;
//   - no ask that waits would fit now: a waiter whose ask fits is granted;
//   - every pool is within its bound but for what was forced;
//   - a charge of nothing is had at once, whatever the account holds;
//   - the places counted are the places held.

#include "support/OperationInput.hpp"
#include "tallowickd/Ledger.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <vector>

using namespace tallowick;

namespace {

constexpr std::size_t kibibyte = 1024;
constexpr Ledger::Pool pools[] = {Ledger::Pool::sessionless, Ledger::Pool::sessionUsers, Ledger::Pool::agents};

// The input, with sizes in KiB, small ones likelier.
struct Input : fuzz::OperationInput {
    std::size_t bytes()
    {
        const std::uint8_t b = byte();
        return (b & 0x80 ? b & 0x7F : b & 0x0F) * kibibyte;
    }
};

[[noreturn]] void fault() { std::abort(); }

struct HeldCharge {
    Ledger::Charge charge;
    std::uint32_t uid = 0;
    Ledger::Pool pool = Ledger::Pool::sessionless;
};

struct World {
    const PeerLimits limits{.connectionsPerUser = 4,
                            .reservedPerSessionUser = 1,
                            .sessionSharedPlaces = 3,
                            .sessionlessPlaces = 4,
                            .agentsPerUser = 2,
                            .agentPlaces = 3,
                            .bytesPerUser = 48 * kibibyte,
                            .bytesPerSessionlessUser = 32 * kibibyte,
                            .bytesPerAgentUser = 32 * kibibyte,
                            .sessionlessBytes = 48 * kibibyte,
                            .sessionBytes = 64 * kibibyte,
                            .reservedBytesPerSessionUser = 8 * kibibyte,
                            .agentBytes = 48 * kibibyte,
                            .reservedBytesPerAgentUser = 4 * kibibyte};
    std::shared_ptr<Ledger> ledger = Ledger::create(limits);
    struct HeldPlace {
        std::unique_ptr<Ledger::Place> place;
        std::uint32_t uid = 0;
    };
    std::vector<HeldPlace> places;
    std::vector<std::optional<HeldCharge>> charges;
    // A waiter, its last ask, and what it was granted.
    struct Asker {
        Ledger::Waiter waiter;
        std::uint32_t uid = 0;
        Ledger::Pool pool = Ledger::Pool::sessionless;
        std::size_t bytes = 0;
        std::shared_ptr<std::vector<Ledger::Charge>> granted = std::make_shared<std::vector<Ledger::Charge>>();
    };
    std::vector<std::unique_ptr<Asker>> askers;
    // Whether anything was ever forced beyond the bounds.
    bool forced = false;

    static constexpr std::uint32_t uids[] = {1001, 1002, 2001, 2002};
    static Ledger::Pool poolOf(std::uint32_t uid)
    {
        return uid < 2000 ? Ledger::Pool::sessionUsers : Ledger::Pool::sessionless;
    }

    HeldPlace* place(Input& in) { return places.empty() ? nullptr : &places[in.byte() % places.size()]; }
    std::optional<HeldCharge>* charge(Input& in)
    {
        return charges.empty() ? nullptr : &charges[in.byte() % charges.size()];
    }
    Asker* asker(Input& in) { return askers.empty() ? nullptr : askers[in.byte() % askers.size()].get(); }
    // Holds a charge (given back at once when the model holds many).
    void keep(Ledger::Charge charge, std::uint32_t uid, Ledger::Pool pool)
    {
        if (charges.size() < 24)
            charges.push_back(HeldCharge{std::move(charge), uid, pool});
    }

    void step(Input& in);
    void check();
};

void World::step(Input& in)
{
    const std::uint8_t op = in.byte();
    switch (op % 12) {
    case 0: {  // a connection comes
        const std::uint32_t uid = uids[in.byte() % 4];
        Ledger::Admission admission = ledger->admit(uid, poolOf(uid), 0, nullptr);
        if (admission.place && places.size() < 8)
            places.push_back({std::move(admission.place), uid});
        break;
    }
    case 1:  // a connection ends
        if (!places.empty())
            places.erase(places.begin() + in.byte() % places.size());
        break;
    case 2: {  // a charge, now or, for an asker, once it fits
        HeldPlace* held = place(in);
        const std::size_t bytes = in.bytes();
        Asker* waiting = in.byte() % 2 ? asker(in) : nullptr;
        const Ledger::AccountRef account = held ? held->place->account() : nullptr;
        if (!account)
            break;
        const Ledger::Pool pool = held->place->pool();
        if (waiting) {
            // What it was granted before is the model's as charged then.
            for (Ledger::Charge& granted : *waiting->granted)
                keep(std::move(granted), waiting->uid, waiting->pool);
            waiting->granted->clear();
        }
        std::optional<Ledger::Charge> got = ledger->charge(account, bytes, waiting ? &waiting->waiter : nullptr);
        // Nothing is had at once, whatever the account holds.
        if (bytes == 0 && !got)
            fault();
        if (got) {
            keep(std::move(*got), held->uid, pool);
        } else if (waiting) {
            waiting->uid = held->uid;
            waiting->pool = pool;
            waiting->bytes = bytes;
        }
        break;
    }
    case 3: {  // a charge grows or shrinks
        std::optional<HeldCharge>* held = charge(in);
        const std::size_t bytes = in.bytes();
        if (held && *held)
            (*held)->charge.resize(bytes);
        break;
    }
    case 4:  // a charge is given back
        if (std::optional<HeldCharge>* held = charge(in))
            held->reset();
        break;
    case 5:  // an agent registers on a connection
        if (HeldPlace* held = place(in))
            held->place->becomeAgent();
        break;
    case 6: {  // a waiter comes, withdraws or goes
        const std::uint8_t what = in.byte() % 3;
        if (what == 0 && askers.size() < 4) {
            auto made = std::make_unique<Asker>();
            made->waiter = ledger->waiter([granted = made->granted](Ledger::Charge charge) {
                granted->push_back(std::move(charge));
            });
            askers.push_back(std::move(made));
        } else if (Asker* chosen = asker(in); chosen && what == 1) {
            chosen->waiter.withdraw();
        } else if (!askers.empty()) {
            askers.erase(askers.begin() + in.byte() % askers.size());
        }
        break;
    }
    case 7: {  // forced past the bounds
        std::optional<HeldCharge>* held = charge(in);
        const std::size_t bytes = in.bytes();
        if (held && *held && bytes > (*held)->charge.bytes()) {
            (*held)->charge.force(bytes);
            forced = true;
        }
        break;
    }
    case 8: {  // what is free, taken
        std::optional<HeldCharge>* held = charge(in);
        const std::size_t most = in.bytes();
        if (held && *held)
            (*held)->charge.growBy(most);
        break;
    }
    case 9: {  // split
        std::optional<HeldCharge>* held = charge(in);
        const std::size_t bytes = in.bytes();
        if (held && *held)
            keep((*held)->charge.split(bytes), (*held)->uid, (*held)->pool);
        break;
    }
    case 10: {  // one charge moved over another, which is given back
        std::optional<HeldCharge>* into = charge(in);
        std::optional<HeldCharge>* from = charge(in);
        if (into && from && into != from && *into && *from) {
            **into = std::move(**from);
            from->reset();
        }
        break;
    }
    default:  // what an asker was granted is taken over, or given back
        if (Asker* chosen = asker(in); chosen && !chosen->granted->empty()) {
            Ledger::Charge got = std::move(chosen->granted->back());
            chosen->granted->pop_back();
            if (in.byte() % 2)
                keep(std::move(got), chosen->uid, chosen->pool);
        }
        break;
    }
}

void World::check()
{
    // The model's charges, by account: what it holds, and those granted
    // and not yet taken over.
    std::map<std::pair<Ledger::Pool, std::uint32_t>, std::size_t> modelled;
    for (const auto& held : charges)
        if (held && held->charge.bytes() > 0)
            modelled[{held->pool, held->uid}] += held->charge.bytes();
    for (const auto& each : askers)
        for (const Ledger::Charge& granted : *each->granted)
            if (granted.bytes() > 0)
                modelled[{each->pool, each->uid}] += granted.bytes();
    std::size_t total = 0;
    std::size_t byPool[3] = {};
    std::size_t asksByPool[3] = {};
    for (const Ledger::AccountFigures& account : ledger->accounts()) {
        const auto found = modelled.find({account.pool, account.uid});
        const std::size_t expected = found == modelled.end() ? 0 : found->second;
        if (account.bytes != expected)
            fault();
        if (found != modelled.end())
            modelled.erase(found);
        total += account.bytes;
        byPool[static_cast<int>(account.pool)] += account.bytes;
        asksByPool[static_cast<int>(account.pool)] += account.waiting;
    }
    // Charged to an account no longer listed.
    if (!modelled.empty())
        fault();
    if (ledger->chargedBytes() != total)
        fault();
    std::size_t waiting = 0;
    for (const Ledger::Pool pool : pools) {
        const Ledger::PoolFigures figures = ledger->figures(pool);
        const int i = static_cast<int>(pool);
        if (figures.bytes != byPool[i] || figures.waiting != asksByPool[i])
            fault();
        // Bounded asks keep a pool within its bound; only what was forced
        // takes it past, as far as the ledger says.
        if (figures.peakBytes > figures.limitBytes + figures.forcedBeyondBytes)
            fault();
        waiting += figures.waiting;
    }
    // One ask at most of each waiter, of a listed account; none that
    // would fit now.
    std::size_t waiters = 0;
    for (const auto& each : askers) {
        if (!each->waiter.waiting())
            continue;
        ++waiters;
        bool listed = false;
        for (const Ledger::AccountFigures& account : ledger->accounts())
            listed = listed || (account.pool == each->pool && account.uid == each->uid && account.waiting > 0);
        if (!listed || ledger->fits(each->uid, each->pool, each->bytes))
            fault();
    }
    if (waiting != waiters)
        fault();
    for (const Ledger::AccountFigures& account : ledger->accounts())
        if (!forced && account.bytes > ledger->share(account.pool))
            fault();
    std::size_t placed = 0;
    for (const Ledger::Pool pool : pools)
        placed += ledger->figures(pool).places;
    std::size_t held = 0;
    for (const auto& each : places)
        held += each.place->account() ? 1 : 0;
    if (placed != held)
        fault();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Input in{{data, size}};
    World world;
    while (!in.done()) {
        world.step(in);
        world.check();
    }
    return 0;
}
