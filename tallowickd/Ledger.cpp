#include "tallowickd/Ledger.hpp"

#include <algorithm>

namespace tallowick {

struct Ledger::Account {
    using LineAllowance = Ledger::LineAllowance;
    std::uint32_t uid = 0;
    Pool pool = Pool::sessionless;
    // False once it left the ledger's table: it may still give back, but
    // takes nothing more.
    bool listed = true;
    std::size_t places = 0;
    std::size_t bytes = 0;
    std::size_t lasting = 0;  // of bytes, held by lasting charges
    unsigned logged = 0;  // a bit per Topic
    LineAllowance lines;
    // Its places, oldest first.
    std::set<std::uint64_t> serials;
    // Those that wait because the user's own share is spent: new work in
    // line, and work under way (frames arriving) apart, for room only.
    std::deque<std::weak_ptr<Waiter>> waiters;
    std::deque<std::weak_ptr<Waiter>> forRoom;
};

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

std::shared_ptr<Ledger::Waiter> Ledger::waiter(std::function<void()> wake) const
{
    return std::make_shared<Waiter>(std::move(wake));
}

void Ledger::run(const Wakes& wakes)
{
    for (const auto& wake : wakes)
        if (wake)
            wake();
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

std::size_t Ledger::userBytes(Pool pool) const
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

void Ledger::add(Account& account, std::size_t bytes)
{
    PoolState& pool = state(account.pool);
    pool.sharedBytes += beyondReserve(account, account.bytes + bytes) - beyondReserve(account, account.bytes);
    account.bytes += bytes;
    pool.bytes += bytes;
    pool.peakBytes = std::max(pool.peakBytes, pool.sharedBytes);
    std::size_t overall = 0;
    for (const PoolState& each : pools_)
        overall += each.bytes;
    peakOverall_ = std::max(peakOverall_, overall);
}

// MARK: - Accounts

Ledger::AccountRef Ledger::accountLocked(std::uint32_t uid, Pool pool)
{
    AccountRef& account = accounts_[{pool, uid}];
    if (!account) {
        account = std::make_shared<Account>();
        account->uid = uid;
        account->pool = pool;
    }
    return account;
}

void Ledger::forgetAccountIfIdle(const AccountRef& account)
{
    // Kept while it has a place or a charge, so that a user's connections
    // and requests always meet in one account; what it logged is forgotten
    // with it.
    if (!account->listed || account->places > 0 || account->bytes > 0)
        return;
    account->listed = false;
    accounts_.erase({account->pool, account->uid});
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

bool Ledger::Place::becomeAgent(Charge* bring)
{
    return ledger_ && ledger_->makeAgent(*this, bring);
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
    case Pool::agents: return pool.places < limits_.agentPlaces;
    }
    return false;
}

bool Ledger::makeRoom(Account& account, std::vector<std::pair<Evict, Eviction>>& evictions)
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
        Evict evict = std::move(places_.at(oldest).evict);
        evictions.emplace_back(std::move(evict), Eviction{heaviest, most, account.uid});
        // The room is free at once; the connection closes soon after, and
        // its place counts for nothing meanwhile.
        removePlace(oldest);
    }
    return true;
}

Ledger::Admission Ledger::admit(std::uint32_t uid, Pool pool, double now, Evict evict)
{
    std::vector<std::pair<Evict, Eviction>> evictions;
    Admission admission;
    {
        std::lock_guard guard(lock_);
        const AccountRef account = accountLocked(uid, pool);
        if (account->places >= limits_.connectionsPerUser)
            admission.refusal = Refusal::userLimit;
        else if (!makeRoom(*account, evictions))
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
    for (const auto& [close, eviction] : evictions)
        if (close)
            close(eviction);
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

bool Ledger::makeAgent(Place& place, Charge* bring)
{
    Wakes wakes;
    {
        std::lock_guard guard(lock_);
        const auto found = places_.find(place.serial_);
        if (found == places_.end())
            return false;
        const AccountRef from = found->second.account;
        if (from->pool == Pool::agents)
            return true;
        const AccountRef to = accountLocked(from->uid, Pool::agents);
        const std::size_t bytes = bring ? bring->bytes_ : 0;
        // The place and what its connection holds move together, or not at
        // all: the agents' places and memory are bounded as any pool's.
        if (to->places >= limits_.agentsPerUser || !roomFor(*to) ||
            (bytes > 0 && !tryCharge(*to, bytes, nullptr, Turn::finishing, wakes))) {
            forgetAccountIfIdle(to);
            return false;
        }
        if (bring && bytes > 0) {
            give(*bring->account_, bytes, wakes);
            bring->account_ = to;
        }
        removePlace(place.serial_);
        // An agent is never closed to make room.
        addPlace(place.serial_, to, nullptr);
    }
    run(wakes);
    return true;
}

// MARK: - Charges

Ledger::Charge::Charge(std::shared_ptr<Ledger> ledger, AccountRef account, std::size_t bytes)
    : ledger_(std::move(ledger)), account_(std::move(account)), bytes_(bytes)
{
}

Ledger::Charge::Charge(Charge&& other) noexcept
    : ledger_(std::move(other.ledger_)), account_(std::move(other.account_)), bytes_(other.bytes_),
      backed_(other.backed_), backing_(other.backing_), lasting_(other.lasting_)
{
    other.bytes_ = other.backed_ = 0;
    other.backing_ = Backing::whole;
    other.lasting_ = false;
}

Ledger::Charge& Ledger::Charge::operator=(Charge&& other) noexcept
{
    if (this != &other) {
        release();
        ledger_ = std::move(other.ledger_);
        account_ = std::move(other.account_);
        bytes_ = other.bytes_;
        backed_ = other.backed_;
        backing_ = other.backing_;
        lasting_ = other.lasting_;
        other.bytes_ = other.backed_ = 0;
        other.backing_ = Backing::whole;
        other.lasting_ = false;
    }
    return *this;
}

Ledger::Charge::~Charge() { release(); }

std::size_t Ledger::Charge::reservedPart() const
{
    switch (backing_) {
    case Backing::whole: return 0;
    case Backing::part: return bytes_ - std::min(backed_, bytes_);
    case Backing::none: return bytes_;
    }
    return 0;
}

std::size_t Ledger::Charge::backedBytes() const
{
    return bytes_ - reservedPart();
}

template <class Change>
void Ledger::adjust(Charge& charge, Change change)
{
    const std::size_t bytes = charge.bytes_;
    const std::size_t reserved = charge.reservedPart();
    change();
    // What it shrank by came off the room set apart first.
    charge.backed_ = std::min(charge.backed_, charge.bytes_);
    if (charge.lasting_)
        charge.account_->lasting = charge.account_->lasting - std::min(charge.account_->lasting, bytes) + charge.bytes_;
    reservations_ = reservations_ - std::min(reservations_, reserved) + charge.reservedPart();
}

bool Ledger::Charge::resize(std::size_t bytes, const std::shared_ptr<Waiter>& waiter, Turn turn)
{
    if (!ledger_ || bytes == bytes_)
        return bytes == bytes_;
    return ledger_->resize(*this, bytes, waiter, turn);
}

bool Ledger::resize(Charge& charge, std::size_t bytes, const std::shared_ptr<Waiter>& waiter, Turn turn)
{
    Wakes wakes;
    bool done = true;
    {
        std::lock_guard guard(lock_);
        if (bytes > charge.bytes_)
            done = tryCharge(*charge.account_, bytes - charge.bytes_, waiter, turn, wakes);
        else
            give(*charge.account_, charge.bytes_ - bytes, wakes);
        if (done)
            adjust(charge, [&] { charge.bytes_ = bytes; });
        if (charge.bytes_ == 0)
            forgetAccountIfIdle(charge.account_);
    }
    run(wakes);
    return done;
}

void Ledger::dequeue(Waiter& waiter)
{
    if (!waiter.queue_)
        return;
    auto& queue = *static_cast<std::deque<std::weak_ptr<Waiter>>*>(waiter.queue_);
    std::erase_if(queue, [&waiter](const std::weak_ptr<Waiter>& queued) {
        const auto held = queued.lock();
        return !held || held.get() == &waiter;
    });
    waiter.queue_ = nullptr;
}

void Ledger::wakeHead(std::deque<std::weak_ptr<Waiter>>& queue, Wakes& wakes)
{
    while (!queue.empty()) {
        if (const auto head = queue.front().lock()) {
            wakes.push_back(head->wake_);
            return;
        }
        queue.pop_front();
    }
}

bool Ledger::tryCharge(Account& account, std::size_t bytes, const std::shared_ptr<Waiter>& waiter, Turn turn,
                       Wakes& wakes)
{
    if (!account.listed)
        return false;
    auto isHead = [waiter, turn](std::deque<std::weak_ptr<Waiter>>& queue) {
        while (!queue.empty() && queue.front().expired())
            queue.pop_front();
        return turn != Turn::inLine || queue.empty() || (waiter && queue.front().lock() == waiter);
    };
    const std::size_t leave = turn == Turn::arriving ? limits_.admissionHeadroom() : 0;
    auto wait = [&](std::deque<std::weak_ptr<Waiter>>& queue) {
        if (!waiter || waiter->queue_ == &queue)
            return false;
        dequeue(*waiter);
        // Held weakly: a waiter is forgotten with its owner.
        queue.push_back(waiter);
        waiter->queue_ = &queue;
        return false;
    };
    PoolState& pool = state(account.pool);
    // Work under way waits apart from new work: it never holds new work up,
    // and is held up by none.
    const bool inLine = turn == Turn::inLine;
    if (account.bytes + bytes + leave > userBytes(account.pool) || !isHead(account.waiters))
        return wait(inLine ? account.waiters : account.forRoom);
    // What the reserve holds waits for nobody else.
    const std::size_t shared = beyondReserve(account, account.bytes + bytes) - beyondReserve(account, account.bytes);
    if (shared > 0 && (pool.sharedBytes + shared + leave > poolBytes(account.pool) || !isHead(pool.waiters)))
        return wait(inLine ? pool.waiters : pool.forRoom);
    add(account, bytes);
    if (waiter && waiter->queue_) {
        auto& queue = *static_cast<std::deque<std::weak_ptr<Waiter>>*>(waiter->queue_);
        dequeue(*waiter);
        // There may be room for the next one too.
        wakeHead(queue, wakes);
    }
    return true;
}

void Ledger::give(Account& account, std::size_t bytes, Wakes& wakes)
{
    bytes = std::min(bytes, account.bytes);
    PoolState& pool = state(account.pool);
    const std::size_t shared = beyondReserve(account, account.bytes) - beyondReserve(account, account.bytes - bytes);
    pool.sharedBytes -= std::min(shared, pool.sharedBytes);
    account.bytes -= bytes;
    pool.bytes -= std::min(bytes, pool.bytes);
    wakeHead(account.waiters, wakes);
    wakeHead(account.forRoom, wakes);
    wakeHead(pool.waiters, wakes);
    wakeHead(pool.forRoom, wakes);
}

std::optional<Ledger::Charge> Ledger::charge(const AccountRef& account, std::size_t bytes,
                                             const std::shared_ptr<Waiter>& waiter)
{
    if (!account)
        return std::nullopt;
    Wakes wakes;
    bool granted = bytes == 0;
    if (!granted) {
        std::lock_guard guard(lock_);
        granted = tryCharge(*account, bytes, waiter, Turn::inLine, wakes);
    }
    run(wakes);
    if (!granted)
        return std::nullopt;
    return Charge(shared_from_this(), account, bytes);
}

Ledger::Charge Ledger::restore(std::uint32_t uid, Pool pool, std::size_t bytes)
{
    AccountRef account;
    {
        std::lock_guard guard(lock_);
        account = accountLocked(uid, pool);
    }
    Charge charge(shared_from_this(), std::move(account), 0);
    charge.force(bytes);
    return charge;
}

void Ledger::Charge::force(std::size_t bytes)
{
    if (ledger_ && bytes > bytes_)
        ledger_->force(*this, bytes);
}

void Ledger::force(Charge& charge, std::size_t bytes)
{
    std::lock_guard guard(lock_);
    add(*charge.account_, bytes - charge.bytes_);
    adjust(charge, [&] { charge.bytes_ = bytes; });
}

std::size_t Ledger::Charge::growBy(std::size_t most, std::size_t leave)
{
    return ledger_ && most > 0 ? ledger_->growBy(*this, most, leave) : 0;
}

std::size_t Ledger::growBy(Charge& charge, std::size_t most, std::size_t leave)
{
    std::lock_guard guard(lock_);
    Account& account = *charge.account_;
    if (!account.listed)
        return 0;
    auto less = [leave](std::size_t room) { return room > leave ? room - leave : 0; };
    const std::size_t share = userBytes(account.pool);
    std::size_t room = less(account.bytes < share ? share - account.bytes : 0);
    // Its reserve, then the pool's shared room.
    const PoolState& pool = state(account.pool);
    const std::size_t reserved = reservedBytes(account.pool);
    const std::size_t reserveLeft = reserved > account.bytes ? reserved - account.bytes : 0;
    const std::size_t poolLeft = poolBytes(account.pool) > pool.sharedBytes ? poolBytes(account.pool) - pool.sharedBytes : 0;
    room = std::min({room, reserveLeft + less(poolLeft), most});
    if (room > 0) {
        add(account, room);
        adjust(charge, [&] { charge.bytes_ += room; });
    }
    return room;
}

std::size_t Ledger::Charge::roomBesideLasting() const
{
    return ledger_ ? ledger_->roomBesideLasting(*this) : 0;
}

std::size_t Ledger::roomBesideLasting(const Charge& charge) const
{
    std::lock_guard guard(lock_);
    const Account& account = *charge.account_;
    if (!account.listed)
        return 0;
    auto less = [](std::size_t from, std::size_t taken) { return from > taken ? from - taken : 0; };
    // Its share, less what it holds for long; and its own reserve and the
    // pool's shared room, less what every account of the pool holds for
    // long beyond its reserve.
    const std::size_t ownRoom = less(userBytes(account.pool), account.lasting);
    std::size_t poolLasting = 0;
    // Accounts are ordered by pool: the pool's are one run of them.
    for (auto each = accounts_.lower_bound({account.pool, 0});
         each != accounts_.end() && each->first.first == account.pool; ++each)
        poolLasting += beyondReserve(*each->second, each->second->lasting);
    const std::size_t poolRoom =
        less(reservedBytes(account.pool), account.lasting) + less(poolBytes(account.pool), poolLasting);
    return std::min(ownRoom, poolRoom);
}

void Ledger::Charge::join(Charge other)
{
    if (!other.ledger_ || other.bytes_ == 0)
        return;
    if (!ledger_) {
        *this = std::move(other);
        return;
    }
    // The bytes joined are of this charge's kind: all of them backed, or
    // none, or, for a charge backed in part, as much as was behind them.
    std::lock_guard guard(ledger_->lock_);
    const std::size_t bytes = other.bytes_;
    const std::size_t backed = other.backedBytes();
    ledger_->adjust(other, [&] { other.bytes_ = 0; });
    ledger_->adjust(*this, [&] {
        bytes_ += bytes;
        backed_ += backed;
    });
    other.backing_ = Backing::whole;
    other.lasting_ = false;
}

Ledger::Charge Ledger::Charge::split(std::size_t bytes)
{
    bytes = std::min(bytes, bytes_);
    if (ledger_) {
        std::lock_guard guard(ledger_->lock_);
        ledger_->adjust(*this, [&] {
            // What is split off takes the part memory stands behind first.
            backed_ -= std::min(backed_, bytes);
            bytes_ -= bytes;
        });
    }
    return Charge(ledger_, account_, bytes);
}

void Ledger::Charge::setLasting()
{
    if (lasting_ || !ledger_)
        return;
    std::lock_guard guard(ledger_->lock_);
    account_->lasting += bytes_;
    lasting_ = true;
}

void Ledger::Charge::setReservation()
{
    if (backing_ == Backing::none || !ledger_)
        return;
    std::lock_guard guard(ledger_->lock_);
    ledger_->adjust(*this, [&] { backing_ = Backing::none; });
}

void Ledger::Charge::setBacked(std::size_t bytes)
{
    if (!ledger_)
        return;
    std::lock_guard guard(ledger_->lock_);
    ledger_->adjust(*this, [&] {
        backing_ = Backing::part;
        backed_ = std::min(bytes, bytes_);
    });
}

void Ledger::Charge::shed(std::size_t bytes)
{
    if (!ledger_)
        return;
    bytes = std::min(bytes, bytes_);
    if (backing_ == Backing::part) {
        std::lock_guard guard(ledger_->lock_);
        ledger_->adjust(*this, [&] { backed_ -= std::min(backed_, bytes); });
    }
    // Off the room set apart first: what was behind them is that room now.
    resize(bytes_ - bytes);
}

std::atomic<std::int64_t>* Ledger::Charge::roomGauge() const
{
    return ledger_ ? &ledger_->roomsFilled_ : nullptr;
}

std::size_t Ledger::reservationBytes() const
{
    std::lock_guard guard(lock_);
    // Work filling room counts what it allocated, less what it gave back
    // (a text read into values and dropped meanwhile, which a charge with
    // memory behind it still counts).
    const std::int64_t left = static_cast<std::int64_t>(reservations_) - roomsFilled_.load(std::memory_order_relaxed);
    return left > 0 ? static_cast<std::size_t>(left) : 0;
}

bool Ledger::withinReserve(const AccountRef& account, std::size_t more) const
{
    std::lock_guard guard(lock_);
    return account && account->bytes + more <= reservedBytes(account->pool);
}

std::size_t Ledger::lastingBytes(const AccountRef& account) const
{
    std::lock_guard guard(lock_);
    return account ? account->lasting : 0;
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
    if (account->listed)
        account->logged |= bit;
    return permitLocked(state(account->pool).lines, now);
}

Ledger::LogPermit Ledger::mayLogLine(const AccountRef& account, double now)
{
    std::lock_guard guard(lock_);
    if (!account)
        return permitLocked(state(Pool::sessionless).lines, now);
    LineAllowance& own = account->lines;
    if (!refill(own, now)) {
        ++own.leftOut;
        return {};
    }
    const LogPermit pool = permitLocked(state(account->pool).lines, now);
    if (!pool.write)
        return {};
    own.lines -= 1;
    const LogPermit permit{true, own.leftOut + pool.leftOut};
    own.leftOut = 0;
    return permit;
}

bool Ledger::refill(LineAllowance& allowance, double now) const
{
    if (allowance.lines < 0) {
        allowance.lines = static_cast<double>(limits_.logLinesAtOnce);
        allowance.lastRefill = now;
    } else if (now < allowance.lastRefill) {
        // The clock was set back: the allowance grows again from now.
        allowance.lastRefill = now;
    } else if (limits_.logLineSeconds > 0) {
        allowance.lines = std::min(static_cast<double>(limits_.logLinesAtOnce),
                                   allowance.lines + (now - allowance.lastRefill) / limits_.logLineSeconds);
        allowance.lastRefill = now;
    }
    return allowance.lines >= 1;
}

Ledger::LogPermit Ledger::permitLocked(LineAllowance& allowance, double now)
{
    if (!refill(allowance, now)) {
        ++allowance.leftOut;
        return {};
    }
    allowance.lines -= 1;
    LogPermit permit{true, allowance.leftOut};
    allowance.leftOut = 0;
    return permit;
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
    auto waiting = [](const std::deque<std::weak_ptr<Waiter>>& queue) {
        return static_cast<std::size_t>(
            std::count_if(queue.begin(), queue.end(), [](const auto& queued) { return !queued.expired(); }));
    };
    out.waiting = waiting(each.waiters) + waiting(each.forRoom);
    for (const auto& [key, account] : accounts_)
        if (key.first == pool)
            out.waiting += waiting(account->waiters) + waiting(account->forRoom);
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

} // namespace tallowick
