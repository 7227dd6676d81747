#include "tallowickd/Ledger.hpp"

#include <algorithm>
#include <limits>

namespace tallowick {

struct Ledger::Account {
    std::uint32_t uid = 0;
    Pool pool = Pool::sessionless;
    std::size_t places = 0;
    std::size_t bytes = 0;
    // Charges that name it (empty ones too), and its asks waiting: it is
    // listed while it has any of them, or a place.
    std::size_t holders = 0;
    std::set<std::uint64_t> asks;  // their turns
    unsigned logged = 0;  // a bit per Topic
    LineAllowance lines;
    // Its places, oldest first.
    std::set<std::uint64_t> serials;
};

Ledger::Ledger(PeerLimits limits) : limits_(limits)
{
    for (PoolState& pool : pools_)
        pool.lines = fullLines();
}

const char* Ledger::poolName(Pool pool)
{
    switch (pool) {
    case Pool::sessionless: return "users without a session";
    case Pool::sessionUsers: return "users in a session";
    case Pool::agents: return "agents";
    }
    return "?";
}

std::shared_ptr<Ledger> Ledger::create(PeerLimits limits)
{
    return std::shared_ptr<Ledger>(new Ledger(limits));
}

void Ledger::After::run()
{
    for (auto& [close, eviction] : evictions)
        if (close)
            close(eviction);
    for (auto& [grant, charge] : grants)
        if (grant)
            grant(std::move(charge));
    // Grants nobody took give their charges back here, outside the lock.
}

// MARK: - Limits

std::size_t Ledger::poolBytes(Pool pool) const
{
    switch (pool) {
    case Pool::sessionless: return limits_.sessionlessBytes;
    case Pool::sessionUsers: return limits_.sessionBytes;
    case Pool::agents: return limits_.agentBytes;
    }
    return 0;
}

std::size_t Ledger::share(Pool pool) const
{
    switch (pool) {
    case Pool::sessionless: return limits_.bytesPerSessionlessUser;
    case Pool::sessionUsers: return limits_.bytesPerUser;
    case Pool::agents: return limits_.bytesPerAgentUser;
    }
    return 0;
}

std::size_t Ledger::reservedBytes(Pool pool) const
{
    switch (pool) {
    case Pool::sessionless: return 0;
    case Pool::sessionUsers: return limits_.reservedBytesPerSessionUser;
    case Pool::agents: return limits_.reservedBytesPerAgentUser;
    }
    return 0;
}

std::size_t Ledger::beyondReserve(const Account& account, std::size_t bytes) const
{
    const std::size_t reserved = reservedBytes(account.pool);
    return bytes > reserved ? bytes - reserved : 0;
}

bool Ledger::fitsLocked(const Account& account, std::size_t bytes) const
{
    if (account.bytes + bytes > share(account.pool))
        return false;
    // What the reserve holds waits for nobody else.
    const std::size_t shared = beyondReserve(account, account.bytes + bytes) - beyondReserve(account, account.bytes);
    return shared == 0 || state(account.pool).sharedBytes + shared <= poolBytes(account.pool);
}

std::size_t Ledger::add(Account& account, std::size_t bytes)
{
    PoolState& pool = state(account.pool);
    pool.sharedBytes += beyondReserve(account, account.bytes + bytes) - beyondReserve(account, account.bytes);
    account.bytes += bytes;
    pool.bytes += bytes;
    pool.peakBytes = std::max(pool.peakBytes, pool.sharedBytes);
    refile(account);
    std::size_t overall = 0;
    for (const PoolState& each : pools_)
        overall += each.bytes;
    peakOverall_ = std::max(peakOverall_, overall);
    return overall;
}

void Ledger::addForced(Account& account, std::size_t bytes)
{
    const std::size_t overall = add(account, bytes);
    // How far past its bounds it took the pool, and all that is charged.
    PoolState& pool = state(account.pool);
    const std::size_t limit = poolBytes(account.pool);
    if (pool.sharedBytes > limit)
        pool.forcedBeyondBytes = std::max(pool.forcedBeyondBytes, pool.sharedBytes - limit);
    const std::size_t most = limits_.mostChargedBytes();
    if (overall > most)
        forcedBeyondOverall_ = std::max(forcedBeyondOverall_, overall - most);
}

void Ledger::give(Account& account, std::size_t bytes, After& after)
{
    bytes = std::min(bytes, account.bytes);
    if (bytes == 0)
        return;
    PoolState& pool = state(account.pool);
    pool.sharedBytes -= beyondReserve(account, account.bytes) - beyondReserve(account, account.bytes - bytes);
    account.bytes -= bytes;
    pool.bytes -= bytes;
    refile(account);
    grantWaiting(account.pool, after);
}

void Ledger::grantWaiting(Pool which, After& after)
{
    // Oldest first, every ask that fits: one that does not holds up none
    // behind it. Each grant is charged at once, so the next sees it.
    PoolState& pool = state(which);
    const std::size_t limit = poolBytes(which);
    while (const std::optional<std::uint64_t> turn =
               pool.fitting.oldestWithin(limit - std::min(limit, pool.sharedBytes))) {
        const auto ask = pool.asks.find(*turn);
        const Ask granted = std::move(ask->second);
        pool.asks.erase(ask);
        pool.fitting.erase(*turn);
        granted.account->asks.erase(*turn);
        add(*granted.account, granted.bytes);
        ++granted.account->holders;
        Waiting& waiting = waiters_.at(granted.waiter);
        waiting.ask.reset();
        after.grants.emplace_back(waiting.grant, Charge(shared_from_this(), granted.account, granted.bytes));
    }
}

void Ledger::refile(Account& account)
{
    PoolState& pool = state(account.pool);
    for (const std::uint64_t turn : account.asks) {
        pool.fitting.erase(turn);
        const std::size_t bytes = pool.asks.at(turn).bytes;
        // What it needs of the pool's shared room, once its share has room.
        if (account.bytes + bytes <= share(account.pool))
            pool.fitting.insert(turn, beyondReserve(account, account.bytes + bytes) -
                                          beyondReserve(account, account.bytes));
    }
}

// MARK: - Asks that fit

struct Ledger::Fitting::Node {
    std::uint64_t turn = 0;
    std::size_t need = 0;
    std::size_t least = 0;  // of its subtree
    std::uint64_t priority = 0;
    Link before, after;
};

Ledger::Fitting::Fitting() = default;
Ledger::Fitting::~Fitting() = default;

namespace {

template <typename Link>
std::size_t leastOf(const Link& node)
{
    return node ? node->least : std::numeric_limits<std::size_t>::max();
}

template <typename Node>
void sum(Node& node)
{
    node.least = std::min({node.need, leastOf(node.before), leastOf(node.after)});
}

} // namespace

std::pair<Ledger::Fitting::Link, Ledger::Fitting::Link> Ledger::Fitting::split(Link node, std::uint64_t turn)
{
    // Those before `turn`, and the rest.
    if (!node)
        return {};
    if (node->turn < turn) {
        auto [before, rest] = split(std::move(node->after), turn);
        node->after = std::move(before);
        sum(*node);
        return {std::move(node), std::move(rest)};
    }
    auto [before, rest] = split(std::move(node->before), turn);
    node->before = std::move(rest);
    sum(*node);
    return {std::move(before), std::move(node)};
}

Ledger::Fitting::Link Ledger::Fitting::merge(Link first, Link second)
{
    if (!first || !second)
        return first ? std::move(first) : std::move(second);
    if (first->priority > second->priority) {
        first->after = merge(std::move(first->after), std::move(second));
        sum(*first);
        return first;
    }
    second->before = merge(std::move(first), std::move(second->before));
    sum(*second);
    return second;
}

void Ledger::Fitting::insert(std::uint64_t turn, std::size_t need)
{
    auto node = std::make_unique<Node>();
    node->turn = turn;
    node->need = node->least = need;
    // SplitMix64 of the turn: turns come in order, their priorities not.
    std::uint64_t mixed = turn + 0x9e3779b97f4a7c15ull;
    mixed = (mixed ^ (mixed >> 30)) * 0xbf58476d1ce4e5b9ull;
    mixed = (mixed ^ (mixed >> 27)) * 0x94d049bb133111ebull;
    node->priority = mixed ^ (mixed >> 31);
    auto [before, rest] = split(std::move(root_), turn);
    root_ = merge(merge(std::move(before), std::move(node)), std::move(rest));
}

void Ledger::Fitting::erase(std::uint64_t turn)
{
    auto [before, rest] = split(std::move(root_), turn);
    auto [at, after] = split(std::move(rest), turn + 1);
    root_ = merge(std::move(before), std::move(after));
}

std::optional<std::uint64_t> Ledger::Fitting::oldestWithin(std::size_t room) const
{
    for (const Node* node = root_.get(); node;) {
        if (leastOf(node->before) <= room)
            node = node->before.get();
        else if (node->need <= room)
            return node->turn;
        else if (leastOf(node->after) <= room)
            node = node->after.get();
        else
            break;
    }
    return std::nullopt;
}

// MARK: - Accounts

Ledger::AccountRef Ledger::accountLocked(std::uint32_t uid, Pool pool)
{
    AccountRef& account = accounts_[{pool, uid}];
    if (!account) {
        account = std::make_shared<Account>();
        account->uid = uid;
        account->pool = pool;
        account->lines = fullLines();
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
    if (listed != accounts_.end() && listed->second == account)
        accounts_.erase(listed);
}

// MARK: - Waiters

Ledger::Waiter Ledger::waiter(Grant grant)
{
    std::lock_guard guard(lock_);
    const std::uint64_t id = nextSerial_++;
    waiters_.emplace(id, Waiting{std::move(grant), std::nullopt});
    return Waiter(shared_from_this(), id);
}

Ledger::Waiter::Waiter(Waiter&& other) noexcept
    : ledger_(std::move(other.ledger_)), id_(std::exchange(other.id_, 0))
{
}

Ledger::Waiter& Ledger::Waiter::operator=(Waiter&& other) noexcept
{
    if (this != &other) {
        if (ledger_)
            ledger_->forgetWaiter(id_);
        ledger_ = std::move(other.ledger_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Ledger::Waiter::~Waiter()
{
    if (ledger_)
        ledger_->forgetWaiter(id_);
}

void Ledger::Waiter::withdraw()
{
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
    return found != ledger_->waiters_.end() && found->second.ask;
}

void Ledger::forgetWaiter(std::uint64_t id)
{
    Grant grant;
    {
        std::lock_guard guard(lock_);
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
    const auto [pool, turn] = *found->second.ask;
    found->second.ask.reset();
    PoolState& state = this->state(pool);
    const auto ask = state.asks.find(turn);
    if (ask == state.asks.end())
        return;
    const AccountRef account = ask->second.account;
    state.asks.erase(ask);
    state.fitting.erase(turn);
    account->asks.erase(turn);
    forgetAccountIfIdle(account);
}

std::optional<Ledger::Charge> Ledger::charge(const AccountRef& account, std::size_t bytes, Waiter* waiter)
{
    if (!account)
        return std::nullopt;
    std::lock_guard guard(lock_);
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
        add(*listed, bytes);
        ++listed->holders;
        return Charge(shared_from_this(), listed, bytes);
    }
    if (waiting != waiters_.end()) {
        const std::uint64_t at = turn.value_or(nextTurn_++);
        state(listed->pool).asks.emplace(at, Ask{waiter->id_, listed, bytes});
        listed->asks.insert(at);
        refile(*listed);
        waiting->second.ask = std::pair(listed->pool, at);
    }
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
    if (ledger_)
        ledger_->release(*this);
}

Ledger::AccountRef Ledger::Place::account() const
{
    return ledger_ ? ledger_->accountOf(*this) : nullptr;
}

Ledger::Pool Ledger::Place::pool() const
{
    return ledger_ ? ledger_->poolOf(*this) : Pool::sessionless;
}

bool Ledger::Place::becomeAgent()
{
    return ledger_ && ledger_->makeAgent(*this);
}

Ledger::AccountRef Ledger::accountOf(const Place& place) const
{
    std::lock_guard guard(lock_);
    const auto found = places_.find(place.serial_);
    return found == places_.end() ? nullptr : found->second.account;
}

Ledger::Pool Ledger::poolOf(const Place& place) const
{
    std::lock_guard guard(lock_);
    const auto found = places_.find(place.serial_);
    return found == places_.end() ? Pool::sessionless : found->second.account->pool;
}

bool Ledger::roomFor(const Account& account) const
{
    const PoolState& pool = state(account.pool);
    switch (account.pool) {
    case Pool::sessionless: return pool.places < limits_.sessionlessPlaces;
    case Pool::sessionUsers:
        return account.places < limits_.reservedPerSessionUser || pool.sharedPlaces < limits_.sessionSharedPlaces;
    case Pool::agents:
        return account.places < limits_.agentsPerUser && pool.places < limits_.agentPlaces;
    }
    return false;
}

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
        if (account->places >= limits_.connectionsPerUser)
            admission.refusal = Refusal::userLimit;
        else if (!makeRoom(*account, after))
            admission.refusal = Refusal::poolLimit;
        if (admission.refusal == Refusal::none) {
            const std::uint64_t serial = nextSerial_++;
            addPlace(serial, account, std::move(evict));
            admission.place.reset(new Place(shared_from_this(), serial));
        } else {
            const unsigned bit = 1u << static_cast<unsigned>(Topic::refusal);
            if (!(account->logged & bit)) {
                // Remembered only while the user holds something.
                account->logged |= bit;
                admission.log = permitLocked(state(pool).lines, now);
            }
            forgetAccountIfIdle(account);
        }
    }
    after.run();
    return admission;
}

void Ledger::setPlaces(Account& account, std::size_t places)
{
    PoolState& pool = state(account.pool);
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
    account->serials.insert(serial);
    setPlaces(*account, account->places + 1);
}

void Ledger::removePlace(std::uint64_t serial)
{
    const auto found = places_.find(serial);
    if (found == places_.end())
        return;
    const AccountRef account = found->second.account;
    places_.erase(found);
    account->serials.erase(serial);
    setPlaces(*account, account->places - 1);
    forgetAccountIfIdle(account);
}

void Ledger::release(Place& place)
{
    std::lock_guard guard(lock_);
    removePlace(place.serial_);
}

bool Ledger::makeAgent(Place& place)
{
    std::lock_guard guard(lock_);
    const auto found = places_.find(place.serial_);
    if (found == places_.end())
        return false;
    const AccountRef from = found->second.account;
    if (from->pool == Pool::agents)
        return true;
    const AccountRef to = accountLocked(from->uid, Pool::agents);
    if (!roomFor(*to)) {
        forgetAccountIfIdle(to);
        return false;
    }
    removePlace(place.serial_);
    // An agent is never closed to make room.
    addPlace(place.serial_, to, nullptr);
    return true;
}

// MARK: - Charges

Ledger::Charge::Charge(std::shared_ptr<Ledger> ledger, AccountRef account, std::size_t bytes)
    : ledger_(std::move(ledger)), account_(std::move(account)), bytes_(bytes)
{
}

Ledger::Charge::Charge(Charge&& other) noexcept
    : ledger_(std::move(other.ledger_)), account_(std::move(other.account_)), bytes_(std::exchange(other.bytes_, 0))
{
}

Ledger::Charge& Ledger::Charge::operator=(Charge&& other) noexcept
{
    if (this != &other) {
        if (ledger_)
            ledger_->drop(*this);
        ledger_ = std::move(other.ledger_);
        account_ = std::move(other.account_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

Ledger::Charge::~Charge()
{
    if (ledger_)
        ledger_->drop(*this);
}

void Ledger::drop(Charge& charge)
{
    After after;
    {
        std::lock_guard guard(lock_);
        give(*charge.account_, charge.bytes_, after);
        charge.bytes_ = 0;
        --charge.account_->holders;
        forgetAccountIfIdle(charge.account_);
    }
    charge.account_.reset();
    charge.ledger_.reset();
    after.run();
}

bool Ledger::Charge::resize(std::size_t bytes)
{
    if (!ledger_ || bytes == bytes_)
        return bytes == bytes_;
    return ledger_->resize(*this, bytes);
}

bool Ledger::resize(Charge& charge, std::size_t bytes)
{
    After after;
    {
        std::lock_guard guard(lock_);
        if (bytes > charge.bytes_) {
            if (!fitsLocked(*charge.account_, bytes - charge.bytes_))
                return false;
            add(*charge.account_, bytes - charge.bytes_);
        } else {
            give(*charge.account_, charge.bytes_ - bytes, after);
        }
        charge.bytes_ = bytes;
    }
    after.run();
    return true;
}

void Ledger::Charge::force(std::size_t bytes)
{
    if (!ledger_ || bytes <= bytes_)
        return;
    std::lock_guard guard(ledger_->lock_);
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
    auto less = [](std::size_t from, std::size_t taken) { return from > taken ? from - taken : 0; };
    // Its share; within it, its reserve, then the pool's shared room.
    const std::size_t reserveLeft = less(ledger.reservedBytes(account.pool), account.bytes);
    const std::size_t poolLeft = less(ledger.poolBytes(account.pool), ledger.state(account.pool).sharedBytes);
    const std::size_t room =
        std::min({less(ledger.share(account.pool), account.bytes), reserveLeft + poolLeft, most});
    ledger.add(account, room);
    bytes_ += room;
    return room;
}

void Ledger::Charge::join(Charge other)
{
    if (!other.ledger_)
        return;
    if (!ledger_) {
        *this = std::move(other);
        return;
    }
    // Another account's charge is given back as `other` goes.
    std::lock_guard guard(ledger_->lock_);
    if (other.account_ == account_)
        bytes_ += std::exchange(other.bytes_, 0);
}

Ledger::Charge Ledger::Charge::split(std::size_t bytes)
{
    if (!ledger_)
        return {};
    std::lock_guard guard(ledger_->lock_);
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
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

Ledger::LogPermit Ledger::mayLog(const AccountRef& account, Topic topic, double now)
{
    std::lock_guard guard(lock_);
    if (!account)
        return permitLocked(state(Pool::sessionless).lines, now);
    const unsigned bit = 1u << static_cast<unsigned>(topic);
    if (account->logged & bit)
        return {};
    account->logged |= bit;
    return permitLocked(state(account->pool).lines, now);
}

Ledger::LogPermit Ledger::mayLogLine(const AccountRef& account, double now)
{
    std::lock_guard guard(lock_);
    if (!account)
        return permitLocked(state(Pool::sessionless).lines, now);
    LineAllowance& own = account->lines;
    if (!growLines(own, now)) {
        ++own.leftOut;
        return {};
    }
    const LogPermit pool = permitLocked(state(account->pool).lines, now);
    if (!pool.write)
        return {};
    return {true, own.spend() + pool.leftOut};
}

LineAllowance Ledger::fullLines() const
{
    return LineAllowance::full(static_cast<double>(limits_.logLinesAtOnce));
}

bool Ledger::growLines(LineAllowance& allowance, double now) const
{
    return allowance.grow(static_cast<double>(limits_.logLinesAtOnce), limits_.logLineSeconds, now);
}

Ledger::LogPermit Ledger::permitLocked(LineAllowance& allowance, double now)
{
    return allowance.take(static_cast<double>(limits_.logLinesAtOnce), limits_.logLineSeconds, now);
}

// MARK: - Figures

Ledger::PoolFigures Ledger::figures(Pool pool) const
{
    std::lock_guard guard(lock_);
    const PoolState& each = state(pool);
    PoolFigures out;
    out.places = each.places;
    out.users = each.byPlaces.size();
    out.bytes = each.bytes;
    out.peakBytes = each.peakBytes;
    out.limitBytes = poolBytes(pool);
    out.reservedBytes = each.bytes - std::min(each.bytes, each.sharedBytes);
    out.waiting = each.asks.size();
    out.forcedBeyondBytes = each.forcedBeyondBytes;
    return out;
}

std::size_t Ledger::chargedBytes() const
{
    std::lock_guard guard(lock_);
    std::size_t overall = 0;
    for (const PoolState& each : pools_)
        overall += each.bytes;
    return overall;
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

std::size_t Ledger::places(std::uint32_t uid, Pool pool) const
{
    std::lock_guard guard(lock_);
    const auto found = accounts_.find({pool, uid});
    return found == accounts_.end() ? 0 : found->second->places;
}

std::size_t Ledger::bytes(std::uint32_t uid, Pool pool) const
{
    std::lock_guard guard(lock_);
    const auto found = accounts_.find({pool, uid});
    return found == accounts_.end() ? 0 : found->second->bytes;
}

bool Ledger::fits(std::uint32_t uid, Pool pool, std::size_t bytes) const
{
    std::lock_guard guard(lock_);
    const auto found = accounts_.find({pool, uid});
    if (found != accounts_.end())
        return fitsLocked(*found->second, bytes);
    Account none;
    none.pool = pool;
    return fitsLocked(none, bytes);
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
