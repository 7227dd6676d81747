/*
 * Accounts connection places and heap bytes to users, keyed by pool and uid, under one mutex. An
 * account is made on first use and dropped once no place, charge or waiting ask names it. Bytes
 * are held by Charge objects: a charge fits when the account stays within its pool's per-user
 * share and the part above the per-user reserve fits the pool's shared limit; one that does not
 * can wait through a Waiter, and bytes given back grant waiting asks oldest first. Grants and
 * evictions are collected in an After and run once the lock is released. admit hands out places,
 * evicting from the heaviest sessionless user when that pool is full, and the log methods ration
 * what each account may write.
 */
#include "tallowickd/Ledger.hpp"

#include <algorithm>
#include <limits>

namespace tallowick {

struct Ledger::Account {
    std::uint32_t uid = 0;
    Pool pool = Pool::sessionless;
    // Its connections now; setPlaces keeps the pool's totals in step with it.
    std::size_t places = 0;
    // The bytes all its charges hold.
    std::size_t bytes = 0;
    // Charges that name it (empty ones too), and its asks waiting: it is
    // listed while it has any of them, or a place.
    std::size_t holders = 0;
    std::set<std::uint64_t> asks = {};  // their turns
    unsigned logged = 0;  // a bit per Topic
    LineAllowance lines = {};
    // Its places, oldest first.
    std::set<std::uint64_t> serials = {};
};

Ledger::Ledger(PeerLimits limits) : limits_(limits)
{
    state(Pool::sessionless).bounds = {limits.sessionlessBytes, limits.bytesPerSessionlessUser, 0};
    state(Pool::sessionUsers).bounds = {limits.sessionBytes, limits.bytesPerUser, limits.reservedBytesPerSessionUser};
    state(Pool::agents).bounds = {limits.agentBytes, limits.bytesPerAgentUser, limits.reservedBytesPerAgentUser};
    for (PoolState& pool : pools_)
        pool.lines = LineAllowance::full(linesAtOnce());
}

const char* Ledger::poolName(Pool pool)
{
    // Indexed by the Pool's value, so this order follows the enum's.
    static constexpr const char* names[poolCount] = {"users without a session", "users in a session", "agents"};
    return names[static_cast<std::size_t>(pool)];
}

std::shared_ptr<Ledger> Ledger::create(PeerLimits limits)
{
    // Only ever held by a shared_ptr, since charges, places and waiters take shared_from_this.
    return std::shared_ptr<Ledger>(new Ledger(limits));
}

void Ledger::After::run()
{
    // Evictions run before grants, and each list runs in the order it was filled.
    for (auto& [close, eviction] : evictions)
        if (close)
            close(eviction);
    for (auto& [grant, charge] : grants)
        if (grant)
            grant(std::move(charge));
    // Grants nobody took give their charges back here, outside the lock.
}

// MARK: - Limits

std::size_t Ledger::sharedPart(const Account& account, std::size_t from, std::size_t to) const
{
    // The part of the range from `from` to `to` that lies above the account's reserve. Example:
    // with a reserve of 100, from 80 to 150 gives 50, and from 20 to 90 gives 0.
    const std::size_t reserved = state(account.pool).bounds.reserve;
    return std::max(to, reserved) - std::max(from, reserved);
}

bool Ledger::fitsLocked(const Account& account, std::size_t bytes) const
{
    const PoolState& pool = state(account.pool);
    // What the reserve holds waits for nobody else.
    const std::size_t shared = sharedPart(account, account.bytes, account.bytes + bytes);
    // Both parts must hold: even bytes within the reserve are refused past the share.
    return account.bytes + bytes <= pool.bounds.share &&
           (shared == 0 || pool.sharedBytes + shared <= pool.bounds.limit);
}

std::size_t Ledger::add(Account& account, std::size_t bytes)
{
    PoolState& pool = state(account.pool);
    // Computed before account.bytes changes, since sharedPart reads the range from the old total.
    pool.sharedBytes += sharedPart(account, account.bytes, account.bytes + bytes);
    account.bytes += bytes;
    pool.bytes += bytes;
    // The pool's peak follows its shared bytes, not all it holds.
    pool.peakBytes = std::max(pool.peakBytes, pool.sharedBytes);
    // The account's asks need different room now.
    refile(account);
    overall_ += bytes;
    peakOverall_ = std::max(peakOverall_, overall_);
    return overall_;
}

void Ledger::addForced(Account& account, std::size_t bytes)
{
    // Charges without checking any bound, then records the most this has ever gone past the pool's
    // limit and past mostChargedBytes.
    const std::size_t overall = add(account, bytes);
    // How far past its bounds it took the pool, and all that is charged.
    PoolState& pool = state(account.pool);
    const std::size_t limit = pool.bounds.limit;
    if (pool.sharedBytes > limit)
        pool.forcedBeyondBytes = std::max(pool.forcedBeyondBytes, pool.sharedBytes - limit);
    const std::size_t most = limits_.mostChargedBytes();
    if (overall > most)
        forcedBeyondOverall_ = std::max(forcedBeyondOverall_, overall - most);
}

void Ledger::give(Account& account, std::size_t bytes, After& after)
{
    // Never gives back more than the account holds; giving nothing grants nobody.
    bytes = std::min(bytes, account.bytes);
    if (bytes == 0)
        return;
    PoolState& pool = state(account.pool);
    // The reverse of add: the shared part of the range being given back.
    pool.sharedBytes -= sharedPart(account, account.bytes - bytes, account.bytes);
    account.bytes -= bytes;
    pool.bytes -= bytes;
    overall_ -= bytes;
    refile(account);
    // Room freed here may let asks of other accounts in the same pool through.
    grantWaiting(account.pool, after);
}

void Ledger::grantWaiting(Pool which, After& after)
{
    // Oldest first, every ask that fits: one that does not holds up none
    // behind it. Each grant is charged at once, so the next sees it.
    PoolState& pool = state(which);
    const std::size_t limit = pool.bounds.limit;
    while (const std::optional<std::uint64_t> turn =
               pool.fitting.oldestWithin(limit - std::min(limit, pool.sharedBytes))) {
        const Ask granted = takeAsk(pool, *turn);
        add(*granted.account, granted.bytes);
        ++granted.account->holders;
        // forgetWaiter withdraws an ask before erasing its waiter, so a queued ask's waiter is
        // always listed.
        Waiting& waiting = waiters_.at(granted.waiter);
        // The waiter no longer waits; waiting() reads false from here.
        waiting.ask.reset();
        after.grants.emplace_back(waiting.grant, Charge(shared_from_this(), granted.account, granted.bytes));
    }
}

// An ask whose bytes would take its account past its share is left out of the fitting tree until
// the account gives some back. Example: with a share of 1000 and 800 held, an ask for 300 stays
// out; at 600 held it goes in, its need being its shared part.
void Ledger::refile(Account& account)
{
    PoolState& pool = state(account.pool);
    for (const std::uint64_t turn : account.asks) {
        // Erased first, so insert never meets a turn already in the tree.
        pool.fitting.erase(turn);
        const std::size_t bytes = pool.asks.at(turn).bytes;
        // What it needs of the pool's shared room, once its share has room.
        if (account.bytes + bytes <= pool.bounds.share)
            pool.fitting.insert(turn, sharedPart(account, account.bytes, account.bytes + bytes));
    }
}

// MARK: - Asks that fit

struct Ledger::Fitting::Node {
    // Nodes are ordered by turn across the tree and by priority as a heap, the higher priority
    // nearer the root.
    std::uint64_t turn = 0;
    std::uint64_t priority = 0;
    std::size_t need = 0;
    // The least need anywhere in its subtree, so a search can skip a subtree in which no ask fits.
    std::size_t least = 0;  // of its subtree
    // before holds smaller turns, after larger ones.
    Link before, after;

    static std::size_t leastOf(const Link& node)
    {
        // An empty subtree has the greatest need, so it never fits.
        return node ? node->least : std::numeric_limits<std::size_t>::max();
    }
    Link summed(Link self)
    {
        // Must be called after either child changes; it returns the node so that a call can wrap a
        // move.
        least = std::min({need, leastOf(before), leastOf(after)});
        return self;
    }
};

// Nodes with turns below `turn` go left, the rest (including `turn`) right; each node on the path
// is summed again.
std::pair<Ledger::Fitting::Link, Ledger::Fitting::Link> Ledger::Fitting::split(Link node, std::uint64_t turn)
{
    // Those before `turn`, and the rest.
    if (!node)
        return {};
    if (node->turn < turn) {
        auto [before, rest] = split(std::move(node->after), turn);
        node->after = std::move(before);
        return {node->summed(std::move(node)), std::move(rest)};
    }
    auto [before, rest] = split(std::move(node->before), turn);
    node->before = std::move(rest);
    return {std::move(before), node->summed(std::move(node))};
}

Ledger::Fitting::Link Ledger::Fitting::merge(Link first, Link second)
{
    // Every turn of first must precede those of second; the higher priority becomes the root.
    if (!first || !second)
        return first ? std::move(first) : std::move(second);
    if (first->priority > second->priority) {
        first->after = merge(std::move(first->after), std::move(second));
        return first->summed(std::move(first));
    }
    second->before = merge(std::move(first), std::move(second->before));
    return second->summed(std::move(second));
}

void Ledger::Fitting::insert(std::uint64_t turn, std::size_t need)
{
    // SplitMix64 of the turn: turns come in order, their priorities not.
    std::uint64_t mixed = turn + 0x9e3779b97f4a7c15ull;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
    // A new node's least is its own need, since it has no children yet.
    auto node = std::make_unique<Node>(Node{turn, mixed ^ (mixed >> 31), need, need, {}, {}});
    auto [before, rest] = split(std::move(root_), turn);
    root_ = merge(merge(std::move(before), std::move(node)), std::move(rest));
}

void Ledger::Fitting::erase(std::uint64_t turn)
{
    auto [before, rest] = split(std::move(root_), turn);
    // The second split cuts off the node with exactly `turn`, if there is one, and it is dropped;
    // an absent turn changes nothing.
    root_ = merge(std::move(before), split(std::move(rest), turn + 1).second);
}

// Finds the smallest turn whose need is at most `room`, pruning with least: the before side first,
// then the node, then the after side. Example: turns 3, 5 and 8 needing 400, 100 and 50 with room
// 120 give 5.
std::optional<std::uint64_t> Ledger::Fitting::oldestWithin(std::size_t room) const
{
    for (const Node* node = root_.get(); node;) {
        if (Node::leastOf(node->before) <= room)
            node = node->before.get();
        else if (node->need <= room)
            return node->turn;
        else
            node = Node::leastOf(node->after) <= room ? node->after.get() : nullptr;
    }
    return std::nullopt;
}

// MARK: - Accounts

Ledger::AccountRef Ledger::accountLocked(std::uint32_t uid, Pool pool)
{
    // operator[] inserts an empty slot, which is filled here for a new account.
    AccountRef& account = accounts_[{pool, uid}];
    if (!account) {
        account = std::make_shared<Account>();
        account->uid = uid;
        account->pool = pool;
        // New accounts start with a full line allowance.
        account->lines = LineAllowance::full(linesAtOnce());
    }
    return account;
}

void Ledger::forgetAccountIfIdle(const AccountRef& account)
{
    // Kept while anything names it, so that a user's connections and
    // requests always meet in one account and nothing is charged to one
    // the ledger no longer lists; what it logged is forgotten with it.
    if (account->places > 0 || account->holders > 0 || !account->asks.empty())
        return;
    const auto listed = accounts_.find({account->pool, account->uid});
    // Erased only if the listed account is this object, so a stale reference cannot drop a newer
    // one.
    if (listed != accounts_.end() && listed->second == account)
        accounts_.erase(listed);
}

// MARK: - Waiters

Ledger::Waiter Ledger::waiter(Grant grant)
{
    std::lock_guard guard(lock_);
    // Waiter ids and place serials come from one counter, so none repeat across the two.
    const std::uint64_t id = nextSerial_++;
    waiters_.emplace(id, Waiting{std::move(grant), std::nullopt});
    return Waiter(shared_from_this(), id);
}

Ledger::Waiter::~Waiter()
{
    // A waiter that is gone takes its queued ask with it.
    if (ledger_)
        ledger_->forgetWaiter(id_);
}

void Ledger::Waiter::withdraw()
{
    // withdraw keeps the waiter and its grant, so it can ask again.
    if (!ledger_)
        return;
    std::lock_guard guard(ledger_->lock_);
    ledger_->withdrawLocked(id_);
}

bool Ledger::Waiter::waiting() const
{
    if (!ledger_)
        return false;
    std::lock_guard guard(ledger_->lock_);
    const auto found = ledger_->waiters_.find(id_);
    // True only while an ask is queued; false once granted or withdrawn.
    return found != ledger_->waiters_.end() && found->second.ask;
}

void Ledger::forgetWaiter(std::uint64_t id)
{
    Grant grant;
    {
        std::lock_guard guard(lock_);
        // Withdrawn before erasure, so no queued ask names a waiter that is gone.
        withdrawLocked(id);
        const auto found = waiters_.find(id);
        if (found == waiters_.end())
            return;
        grant = std::move(found->second.grant);
        waiters_.erase(found);
    }
    // What the grant holds goes outside the lock.
}

void Ledger::withdrawLocked(std::uint64_t id)
{
    const auto found = waiters_.find(id);
    if (found == waiters_.end() || !found->second.ask)
        return;
    // Cleared whether or not the ask is still in the pool.
    const auto [pool, turn] = *std::exchange(found->second.ask, std::nullopt);
    // The ask may already have been taken, so the count guards the take.
    if (state(pool).asks.count(turn))
        forgetAccountIfIdle(takeAsk(state(pool), turn).account);
}

Ledger::Ask Ledger::takeAsk(PoolState& pool, std::uint64_t turn)
{
    // The caller receives the account reference the ask held.
    Ask ask = std::move(pool.asks.at(turn));
    pool.asks.erase(turn);
    pool.fitting.erase(turn);
    ask.account->asks.erase(turn);
    return ask;
}

std::optional<Ledger::Charge> Ledger::charge(const AccountRef& account, std::size_t bytes, Waiter* waiter)
{
    if (!account)
        return std::nullopt;
    std::lock_guard guard(lock_);
    // A waiter of another ledger is treated as none: the charge cannot wait.
    const bool own = waiter && waiter->ledger_.get() == this;
    const auto waiting = own ? waiters_.find(waiter->id_) : waiters_.end();
    // An ask of this waiter that waits already keeps its turn.
    std::optional<std::uint64_t> turn;
    if (waiting != waiters_.end() && waiting->second.ask)
        turn = waiting->second.ask->second;
    if (own)
        withdrawLocked(waiter->id_);
    // The user's account as the ledger lists it now.
    const AccountRef listed = accountLocked(account->uid, account->pool);
    // Nothing fits even an account that a forced charge took past its share.
    if (bytes == 0 || fitsLocked(*listed, bytes)) {
        // A zero-byte charge always succeeds and only counts as a holder.
        add(*listed, bytes);
        ++listed->holders;
        return Charge(shared_from_this(), listed, bytes);
    }
    if (waiting != waiters_.end()) {
        const std::uint64_t at = turn.value_or(nextTurn_++);
        // Queuing calls no grantWaiting: the ask is granted only when bytes are next given back in
        // this pool.
        state(listed->pool).asks.emplace(at, Ask{waiter->id_, listed, bytes});
        listed->asks.insert(at);
        refile(*listed);
        waiting->second.ask = std::pair(listed->pool, at);
    }
    // Kept if an ask now waits; dropped if the refusal left nothing naming it.
    forgetAccountIfIdle(listed);
    return std::nullopt;
}

Ledger::Charge Ledger::restore(std::uint32_t uid, Pool pool, std::size_t bytes)
{
    std::lock_guard guard(lock_);
    const AccountRef account = accountLocked(uid, pool);
    addForced(*account, bytes);
    ++account->holders;
    return Charge(shared_from_this(), account, bytes);
}

// MARK: - Places

Ledger::Place::~Place()
{
    // The place's evict callback is dropped here without being called.
    std::lock_guard guard(ledger_->lock_);
    ledger_->removePlace(serial_);
}

Ledger::AccountRef Ledger::Place::account() const
{
    std::lock_guard guard(ledger_->lock_);
    const auto found = ledger_->places_.find(serial_);
    // Null once the place is gone, as after eviction by makeRoom.
    return found == ledger_->places_.end() ? nullptr : found->second.account;
}

Ledger::Pool Ledger::Place::pool() const
{
    const AccountRef listed = account();
    // A place that is gone reports the sessionless pool.
    return listed ? listed->pool : Pool::sessionless;
}

bool Ledger::roomFor(const Account& account) const
{
    const PoolState& pool = state(account.pool);
    switch (account.pool) {
    // Sessionless places count against one pool-wide number.
    case Pool::sessionless: return pool.places < limits_.sessionlessPlaces;
    case Pool::sessionUsers:
        // A session user always has room within its reserved places; beyond them it needs a shared
        // place.
        return account.places < limits_.reservedPerSessionUser || pool.sharedPlaces < limits_.sessionSharedPlaces;
    case Pool::agents:
        // Agents need room both per user and in the pool.
        return account.places < limits_.agentsPerUser && pool.places < limits_.agentPlaces;
    }
    return false;
}

// Evicts oldest places of the heaviest other sessionless user until there is room. byPlaces is
// ordered by place count, then uid, so rbegin is the heaviest, the largest uid among ties.
// Example: a newcomer with 2 places meeting a heaviest holding 3 is refused, since 3 is below 4;
// against 4 the heaviest loses its oldest and keeps 3, as many as the newcomer will hold.
bool Ledger::makeRoom(Account& account, After& after)
{
    // Only users without a session give up places, and only to each other.
    while (!roomFor(account)) {
        PoolState& pool = state(account.pool);
        if (account.pool != Pool::sessionless || pool.byPlaces.empty())
            return false;
        const auto [most, heaviest] = *pool.byPlaces.rbegin();
        // Only a user that would still hold at least as many gives way;
        // else the newcomer holds as many as anybody and is the one refused.
        if (heaviest == account.uid || most < account.places + 2)
            return false;
        const AccountRef& victim = accounts_.at({account.pool, heaviest});
        const std::uint64_t oldest = *victim->serials.begin();
        // The evict callback moves into `after`, so it runs once the lock is released.
        after.evictions.emplace_back(std::move(places_.at(oldest).evict), Eviction{heaviest, most, account.uid});
        // The room is free at once; the connection closes soon after, and
        // its place counts for nothing meanwhile.
        removePlace(oldest);
    }
    return true;
}

Ledger::Admission Ledger::admit(std::uint32_t uid, Pool pool, double now, Evict evict)
{
    After after;
    Admission admission;
    {
        std::lock_guard guard(lock_);
        const AccountRef account = accountLocked(uid, pool);
        // The per-user count is checked before any eviction, so a user at its limit evicts nobody.
        if (account->places >= limits_.connectionsPerUser)
            admission.refusal = Refusal::userLimit;
        else if (!makeRoom(*account, after))
            admission.refusal = Refusal::poolLimit;
        if (admission.refusal == Refusal::none) {
            const std::uint64_t serial = nextSerial_++;
            addPlace(serial, account, std::move(evict));
            admission.place.reset(new Place(shared_from_this(), serial));
        } else {
            // A refused user that holds nothing is dropped with its logged bits, so each of its
            // refusals may log, as the pool's lines allow.
            admission.log = onceLocked(*account, Topic::refusal, now);
            forgetAccountIfIdle(account);
        }
    }
    // Evictions run after the lock is released.
    after.run();
    return admission;
}

void Ledger::setPlaces(Account& account, std::size_t places)
{
    PoolState& pool = state(account.pool);
    // Only session users have reserved places; in the other pools every place is shared. Example:
    // with 2 reserved, going from 3 to 4 places raises sharedPlaces by 1.
    const std::size_t reserved = account.pool == Pool::sessionUsers ? limits_.reservedPerSessionUser : 0;
    auto shared = [reserved](std::size_t count) { return count > reserved ? count - reserved : 0; };
    if (account.places > 0)
        pool.byPlaces.erase({account.places, account.uid});
    pool.places = pool.places - account.places + places;
    pool.sharedPlaces = pool.sharedPlaces - shared(account.places) + shared(places);
    account.places = places;
    if (places > 0)
        pool.byPlaces.insert({places, account.uid});
    else
        // Its lines are once per topic while it holds a place: what it
        // holds beside (a result kept for it) does not count.
        account.logged = 0;
}

void Ledger::addPlace(std::uint64_t serial, const AccountRef& account, Evict evict)
{
    places_.emplace(serial, PlaceEntry{account, std::move(evict)});
    // serials keep the account's places in age order for eviction.
    account->serials.insert(serial);
    setPlaces(*account, account->places + 1);
}

void Ledger::removePlace(std::uint64_t serial)
{
    const auto found = places_.find(serial);
    // An unknown serial, such as a place already evicted, is ignored.
    if (found == places_.end())
        return;
    const AccountRef account = found->second.account;
    places_.erase(found);
    account->serials.erase(serial);
    setPlaces(*account, account->places - 1);
    // The account may go with its last place.
    forgetAccountIfIdle(account);
}

bool Ledger::Place::becomeAgent()
{
    Ledger& ledger = *ledger_;
    std::lock_guard guard(ledger.lock_);
    const auto found = ledger.places_.find(serial_);
    if (found == ledger.places_.end())
        return false;
    const AccountRef from = found->second.account;
    // Already an agent: nothing moves.
    if (from->pool == Pool::agents)
        return true;
    const AccountRef to = ledger.accountLocked(from->uid, Pool::agents);
    if (!ledger.roomFor(*to)) {
        // No room: the agents account made just now is dropped again if nothing names it.
        ledger.forgetAccountIfIdle(to);
        return false;
    }
    // The serial moves to the agents account; charges already made keep their former account.
    ledger.removePlace(serial_);
    // An agent is never closed to make room.
    ledger.addPlace(serial_, to, nullptr);
    return true;
}

// MARK: - Charges

Ledger::Charge::Charge(std::shared_ptr<Ledger> ledger, AccountRef account, std::size_t bytes)
    : ledger_(std::move(ledger)), account_(std::move(account)), bytes_(bytes)
{
}

Ledger::Charge::~Charge()
{
    // A charge with no ledger holds nothing.
    if (!ledger_)
        return;
    After after;
    {
        std::lock_guard guard(ledger_->lock_);
        // Giving back may grant waiting asks; their callbacks run after the lock.
        ledger_->give(*account_, bytes_, after);
        --account_->holders;
        ledger_->forgetAccountIfIdle(account_);
    }
    after.run();
}

bool Ledger::Charge::resize(std::size_t bytes)
{
    // Without a ledger, only resizing to the same size succeeds.
    if (!ledger_ || bytes == bytes_)
        return bytes == bytes_;
    After after;
    {
        std::lock_guard guard(ledger_->lock_);
        if (bytes > bytes_) {
            // Growing never waits: it fits now, or the charge is left as it was.
            if (!ledger_->fitsLocked(*account_, bytes - bytes_))
                return false;
            ledger_->add(*account_, bytes - bytes_);
        } else {
            ledger_->give(*account_, bytes_ - bytes, after);
        }
        bytes_ = bytes;
    }
    after.run();
    return true;
}

void Ledger::Charge::force(std::size_t bytes)
{
    // Only grows; a smaller size is ignored.
    if (!ledger_ || bytes <= bytes_)
        return;
    std::lock_guard guard(ledger_->lock_);
    // No After is needed, since adding never grants anything.
    ledger_->addForced(*account_, bytes - bytes_);
    bytes_ = bytes;
}

std::size_t Ledger::Charge::growBy(std::size_t most)
{
    if (!ledger_ || most == 0)
        return 0;
    std::lock_guard guard(ledger_->lock_);
    Ledger& ledger = *ledger_;
    Account& account = *account_;
    const PoolState& pool = ledger.state(account.pool);
    // Subtraction floored at zero.
    auto less = [](std::size_t from, std::size_t taken) { return from > taken ? from - taken : 0; };
    // Its share; within it, its reserve, then the pool's shared room.
    const std::size_t room = std::min({less(pool.bounds.share, account.bytes),
                                       less(pool.bounds.reserve, account.bytes) +
                                           less(pool.bounds.limit, pool.sharedBytes),
                                       most});
    // May take nothing, and never waits.
    ledger.add(account, room);
    bytes_ += room;
    return room;
}

Ledger::Charge Ledger::Charge::split(std::size_t bytes)
{
    if (!ledger_)
        return {};
    std::lock_guard guard(ledger_->lock_);
    // Moves up to the whole charge into a new one on the same account; the totals are unchanged.
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    // The new charge gives back its bytes and its hold on the account when it is destroyed.
    ++account_->holders;
    return Charge(ledger_, account_, bytes);
}

const PeerLimits* Ledger::Charge::limits() const
{
    return ledger_ ? &ledger_->limits_ : nullptr;
}

std::uint32_t Ledger::Charge::uid() const
{
    return account_ ? account_->uid : 0;
}

// MARK: - The log

LogPermit Ledger::mayLog(const AccountRef& account, Topic topic, double now)
{
    std::lock_guard guard(lock_);
    // Without an account, the sessionless pool's lines ration the log.
    return account ? onceLocked(*account, topic, now) : permitLocked(state(Pool::sessionless).lines, now);
}

LogPermit Ledger::onceLocked(Account& account, Topic topic, double now)
{
    // Remembered only while the user holds a place.
    const unsigned bit = 1u << static_cast<unsigned>(topic);
    // exchange sets the bit and yields the old value: a topic already logged gets an empty permit.
    if (std::exchange(account.logged, account.logged | bit) & bit)
        return {};
    return permitLocked(state(account.pool).lines, now);
}

LogPermit Ledger::mayLogLine(const AccountRef& account, double now)
{
    std::lock_guard guard(lock_);
    if (!account)
        return permitLocked(state(Pool::sessionless).lines, now);
    LineAllowance& own = account->lines;
    // The account's own allowance is checked first; a refusal there counts the line as left out
    // and writes nothing.
    if (!own.grow(linesAtOnce(), limits_.logLineSeconds, now)) {
        ++own.leftOut;
        return {};
    }
    const LogPermit pool = permitLocked(state(account->pool).lines, now);
    // Refused by the pool, the account's allowance is not spent.
    if (!pool.write)
        return {};
    return {true, own.spend() + pool.leftOut};
}

LogPermit Ledger::permitLocked(LineAllowance& allowance, double now)
{
    return allowance.take(linesAtOnce(), limits_.logLineSeconds, now);
}

// MARK: - Figures

Ledger::PoolFigures Ledger::figures(Pool pool) const
{
    std::lock_guard guard(lock_);
    const PoolState& each = state(pool);
    // Bytes less shared bytes is the part held within users' reserves.
    return {each.places, each.byPlaces.size(), each.bytes, each.peakBytes, each.bounds.limit,
            each.bytes - each.sharedBytes, each.asks.size(), each.forcedBeyondBytes};
}

std::size_t Ledger::chargedBytes() const
{
    std::lock_guard guard(lock_);
    return overall_;
}

std::size_t Ledger::peakChargedBytes() const
{
    std::lock_guard guard(lock_);
    return peakOverall_;
}

std::size_t Ledger::forcedBeyondChargedBytes() const
{
    std::lock_guard guard(lock_);
    return forcedBeyondOverall_;
}

Ledger::Account Ledger::copyOf(std::uint32_t uid, Pool pool) const
{
    std::lock_guard guard(lock_);
    const auto found = accounts_.find({pool, uid});
    // An unknown account reads as an empty one, with no places and no bytes.
    return found == accounts_.end() ? Account{.uid = uid, .pool = pool} : *found->second;
}

std::size_t Ledger::places(std::uint32_t uid, Pool pool) const
{
    return copyOf(uid, pool).places;
}

std::size_t Ledger::bytes(std::uint32_t uid, Pool pool) const
{
    return copyOf(uid, pool).bytes;
}

bool Ledger::fits(std::uint32_t uid, Pool pool, std::size_t bytes) const
{
    // The copy and the check each take the lock, so the answer holds for the moment of the check
    // only.
    const Account account = copyOf(uid, pool);
    std::lock_guard guard(lock_);
    return fitsLocked(account, bytes);
}

std::vector<Ledger::AccountFigures> Ledger::accounts() const
{
    std::lock_guard guard(lock_);
    std::vector<AccountFigures> out;
    for (const auto& [key, account] : accounts_)
        out.push_back({account->uid, account->pool, account->places, account->bytes, account->asks.size()});
    return out;
}

} // namespace tallowick
