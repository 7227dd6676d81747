/*
 * Keeps the connection and byte budgets of every uid under one mutex: admit creates an entry keyed
 * by a rising serial and hands back a Place, whose methods forward that serial to makeAgent, take,
 * give and release. setCounted and setHeldBytes are the only writers of the per-user counts, the
 * overall totals and the two sorted sets, so those stay in step. A user's record lives only while
 * it has connections open. Connections chosen to make room are collected under the lock, and their
 * evict callbacks run only after it is released.
 */
#include "tallowickd/ConnectionQuota.hpp"

#include <algorithm>

namespace tallowick {

std::shared_ptr<ConnectionQuota> ConnectionQuota::create(Limits limits)
{
    // The constructor is private, so make_shared cannot reach it; a shared_ptr owner is still
    // needed because admit calls shared_from_this.
    return std::shared_ptr<ConnectionQuota>(new ConnectionQuota(limits));
}

// MARK: - Places

ConnectionQuota::Place::Place(std::shared_ptr<ConnectionQuota> quota, std::uint64_t serial)
    : quota_(std::move(quota)), serial_(serial)
{
}

ConnectionQuota::Place::Place(Place&& other) noexcept : quota_(std::move(other.quota_)), serial_(other.serial_)
{
    // The moved-from place ends with no quota, so its destructor and calls do nothing.
    other.quota_.reset();
}

ConnectionQuota::Place& ConnectionQuota::Place::operator=(Place&& other) noexcept
{
    if (this != &other) {
        // The place's own share is given back first; otherwise its serial would stay counted with
        // no place left to release it.
        release();
        quota_ = std::move(other.quota_);
        serial_ = other.serial_;
        other.quota_.reset();
    }
    return *this;
}

ConnectionQuota::Place::~Place() { release(); }

void ConnectionQuota::Place::becomeAgent()
{
    if (quota_)
        quota_->makeAgent(serial_);
}

ConnectionQuota::Refusal ConnectionQuota::Place::takeBytes(std::size_t bytes)
{
    // A released or moved-from place refuses nothing.
    return quota_ ? quota_->take(serial_, bytes) : Refusal::none;
}

void ConnectionQuota::Place::giveBytes(std::size_t bytes)
{
    if (quota_)
        quota_->give(serial_, bytes);
}

void ConnectionQuota::Place::release()
{
    if (!quota_)
        return;
    // The member is emptied before the call, so a second release or the destructor does nothing,
    // while the local pointer keeps the quota alive for the call.
    const std::shared_ptr<ConnectionQuota> quota = std::move(quota_);
    quota_.reset();
    quota->release(serial_);
}

// MARK: - Admission

ConnectionQuota::Admission ConnectionQuota::admit(Caller caller, double now, Evict evict)
{
    const bool privileged = caller.isPrivileged();
    Evictions evictions;
    Admission admission;
    {
        std::lock_guard guard(lock_);
        // operator[] creates the user record for a newcomer; a refusal below erases it again when
        // the uid has nothing open.
        User& user = users_[caller.uid];
        if (!privileged && user.counted >= limits_.perUser)
            admission.refusal = Refusal::userLimit;
        else if (!privileged && !makeRoomForConnection(caller.uid, user, evictions))
            admission.refusal = Refusal::allUsersLimit;
        if (admission.refusal != Refusal::none) {
            // Topic::refusal is 0, so this is bit 1; a uid is logged refused once until its last
            // connection ends.
            const unsigned bit = 1u << static_cast<unsigned>(Topic::refusal);
            if (!(user.logged & bit)) {
                // Remembered only while the user has connections open.
                user.logged |= bit;
                admission.log = permitLocked(now);
            }
            if (user.open == 0)
                users_.erase(caller.uid);
        } else {
            const std::uint64_t serial = nextSerial_++;
            Entry entry;
            entry.uid = caller.uid;
            entry.kind = privileged ? Kind::privileged : Kind::counted;
            if (!privileged)
                entry.evict = std::move(evict);
            places_.emplace(serial, std::move(entry));
            ++user.open;
            if (!privileged) {
                user.countedSerials.insert(serial);
                setCounted(caller.uid, user, user.counted + 1);
            }
            admission.place.emplace(Place(shared_from_this(), serial));
        }
    }
    // Run outside the lock: std::mutex is not recursive, so a callback that reaches back into the
    // quota would otherwise deadlock.
    for (const auto& [close, eviction] : evictions)
        if (close)
            close(eviction);
    return admission;
}

bool ConnectionQuota::roomFor(const User& user) const
{
    // With reservedPerUser 4, a user holding 3 takes a reserve place; holding 4, it needs a shared
    // one. Agents still count against allConnections.
    const bool fromReserve = user.counted < limits_.reservedPerUser;
    return (fromReserve || sharedInUse_ < limits_.sharedPlaces) &&
           countedOverall_ + agentsOverall_ < limits_.allConnections;
}

bool ConnectionQuota::makeRoomForConnection(std::uint32_t uid, const User& user, Evictions& evictions)
{
    while (!roomFor(user)) {
        if (byConnections_.empty())
            return false;
        // The last pair holds the highest count; among equal counts, the highest uid.
        const auto [most, heaviest] = *byConnections_.rbegin();
        // Only a uid that would still hold at least as many gives way; else
        // the newcomer holds as many as anybody and is the one refused.
        if (heaviest == uid || most < user.counted + 2)
            return false;
        // Serials only rise, so the smallest is the longest-held connection.
        const std::uint64_t oldest = *users_.at(heaviest).countedSerials.begin();
        evict(oldest, Eviction{Eviction::Over::connections, heaviest, most, uid}, evictions);
    }
    return true;
}

bool ConnectionQuota::makeRoomForBytes(std::uint32_t uid, const User& user, std::size_t bytes, Evictions& evictions)
{
    // The min keeps the free amount at zero when the total exceeds the ceiling. With 256 MiB
    // overall, 250 held and 8 asked, 6 are free, so room must be made.
    while (bytes > limits_.bytesOverall - std::min(bytesOverall_, limits_.bytesOverall)) {
        if (byBytes_.empty())
            return false;
        const auto [most, heaviest] = *byBytes_.rbegin();
        // The heaviest must hold strictly more than the asker would hold after taking.
        if (heaviest == uid || most <= user.heldBytes + bytes)
            return false;
        std::uint64_t largest = 0;
        std::size_t largestBytes = 0;
        for (const std::uint64_t serial : users_.at(heaviest).countedSerials) {
            const std::size_t held = places_.at(serial).bytes;
            if (held > largestBytes) {
                largest = serial;
                largestBytes = held;
            }
        }
        // Serials start at 1, so 0 means no connection of that uid holds bytes.
        if (largest == 0)
            return false;
        evict(largest, Eviction{Eviction::Over::bytes, heaviest, most, uid}, evictions);
    }
    return true;
}

void ConnectionQuota::evict(std::uint64_t serial, Eviction eviction, Evictions& evictions)
{
    // The room is free at once; the connection closes soon after, and what
    // its place does until then counts for nothing.
    Evict close = std::move(places_.at(serial).evict);
    // Once the entry is gone, take, give and makeAgent find nothing for that serial, so the
    // closing connection counts for nothing.
    forget(serial);
    evictions.emplace_back(std::move(close), eviction);
}

// MARK: - The log

ConnectionQuota::LogPermit ConnectionQuota::mayLog(std::optional<std::uint32_t> uid, Topic topic, double now)
{
    std::lock_guard guard(lock_);
    if (uid) {
        const auto found = users_.find(*uid);
        const unsigned bit = 1u << static_cast<unsigned>(topic);
        if (found != users_.end()) {
            if (found->second.logged & bit)
                return {};
            found->second.logged |= bit;
        }
    }
    return permitLocked(now);
}

ConnectionQuota::LogPermit ConnectionQuota::permitLocked(double now)
{
    // A negative allowance means no line has been asked for yet; the first request starts with a
    // full allowance.
    if (logAllowance_ < 0) {
        logAllowance_ = static_cast<double>(limits_.logLinesAtOnce);
        lastRefill_ = now;
    } else if (now < lastRefill_) {
        // The clock was set back: the allowance grows again from now.
        lastRefill_ = now;
    } else if (limits_.logLineSeconds > 0) {
        // With 10 at once and 60 seconds per line, an allowance of 0.5 grows to 1.0 after 30
        // seconds, enough for one line.
        logAllowance_ = std::min(static_cast<double>(limits_.logLinesAtOnce),
                                 logAllowance_ + (now - lastRefill_) / limits_.logLineSeconds);
        lastRefill_ = now;
    }
    if (logAllowance_ < 1) {
        ++leftOut_;
        return {};
    }
    logAllowance_ -= 1;
    // The permitted line reports how many were suppressed since the previous one, and the count
    // restarts.
    LogPermit permit{true, leftOut_};
    leftOut_ = 0;
    return permit;
}

// MARK: - Bookkeeping

void ConnectionQuota::setCounted(std::uint32_t uid, User& user, std::size_t counted)
{
    // With a reserve of 4, a user holding 6 counted connections uses 2 shared places.
    auto shared = [reserve = limits_.reservedPerUser](std::size_t c) { return c > reserve ? c - reserve : 0; };
    // The old pair is removed before the count changes and the new one inserted after; users at
    // zero are kept out of the set.
    if (user.counted > 0)
        byConnections_.erase({user.counted, uid});
    countedOverall_ = countedOverall_ - user.counted + counted;
    sharedInUse_ = sharedInUse_ - shared(user.counted) + shared(counted);
    user.counted = counted;
    if (counted > 0)
        byConnections_.insert({counted, uid});
}

void ConnectionQuota::setHeldBytes(std::uint32_t uid, User& user, std::size_t held)
{
    if (user.heldBytes > 0)
        byBytes_.erase({user.heldBytes, uid});
    bytesOverall_ = bytesOverall_ - user.heldBytes + held;
    user.heldBytes = held;
    if (held > 0)
        byBytes_.insert({held, uid});
}

void ConnectionQuota::forget(std::uint64_t serial)
{
    const auto found = places_.find(serial);
    if (found == places_.end())
        return;
    const Entry& entry = found->second;
    const auto owner = users_.find(entry.uid);
    if (owner != users_.end()) {
        User& user = owner->second;
        // Privileged entries hold only an open slot; counted ones also hold a place in the counts
        // and bytes.
        if (entry.kind == Kind::counted) {
            user.countedSerials.erase(serial);
            setCounted(entry.uid, user, user.counted - 1);
            // Clamped so that the user's total cannot wrap below zero.
            setHeldBytes(entry.uid, user, user.heldBytes - std::min(entry.bytes, user.heldBytes));
        } else if (entry.kind == Kind::agent) {
            --user.agents;
            --agentsOverall_;
        }
        // The last connection removes the record, and with it the once-per-topic log bits.
        if (--user.open == 0)
            users_.erase(owner);
    }
    places_.erase(found);
}

void ConnectionQuota::makeAgent(std::uint64_t serial)
{
    std::lock_guard guard(lock_);
    const auto found = places_.find(serial);
    // Only counted connections turn into agents; privileged ones, agents and evicted ones are left
    // as they are.
    if (found == places_.end() || found->second.kind != Kind::counted)
        return;
    Entry& entry = found->second;
    User& user = users_.at(entry.uid);
    // At the agent limit, the connection simply stays counted.
    if (user.agents >= limits_.agentsPerUser)
        return;
    user.countedSerials.erase(serial);
    setCounted(entry.uid, user, user.counted - 1);
    setHeldBytes(entry.uid, user, user.heldBytes - std::min(entry.bytes, user.heldBytes));
    entry.bytes = 0;
    entry.kind = Kind::agent;
    // With no bytes and no callback, an agent is never picked for eviction, and later takeBytes
    // and giveBytes calls do nothing.
    entry.evict = nullptr;
    ++user.agents;
    ++agentsOverall_;
}

ConnectionQuota::Refusal ConnectionQuota::take(std::uint64_t serial, std::size_t bytes)
{
    Evictions evictions;
    Refusal refusal = Refusal::none;
    {
        std::lock_guard guard(lock_);
        const auto found = places_.find(serial);
        // Privileged callers and agents are not counted; a connection chosen
        // to make room is closing.
        if (found == places_.end() || found->second.kind != Kind::counted)
            return Refusal::none;
        Entry& entry = found->second;
        User& user = users_.at(entry.uid);
        // With 64 MiB per user, 60 held and 8 asked, only 4 are free, so the user's limit refuses
        // and nothing is taken.
        if (bytes > limits_.bytesPerUser - std::min(user.heldBytes, limits_.bytesPerUser)) {
            refusal = Refusal::userLimit;
        } else if (!makeRoomForBytes(entry.uid, user, bytes, evictions)) {
            refusal = Refusal::allUsersLimit;
        } else {
            entry.bytes += bytes;
            setHeldBytes(entry.uid, user, user.heldBytes + bytes);
        }
    }
    for (const auto& [close, eviction] : evictions)
        if (close)
            close(eviction);
    return refusal;
}

void ConnectionQuota::give(std::uint64_t serial, std::size_t bytes)
{
    std::lock_guard guard(lock_);
    const auto found = places_.find(serial);
    if (found == places_.end() || found->second.kind != Kind::counted)
        return;
    Entry& entry = found->second;
    // Giving back more than the connection holds gives back only what it holds.
    bytes = std::min(bytes, entry.bytes);
    entry.bytes -= bytes;
    User& user = users_.at(entry.uid);
    setHeldBytes(entry.uid, user, user.heldBytes - std::min(bytes, user.heldBytes));
}

void ConnectionQuota::release(std::uint64_t serial)
{
    std::lock_guard guard(lock_);
    // A serial already evicted is not found, so releasing it then changes nothing.
    forget(serial);
}

// MARK: - Figures

std::size_t ConnectionQuota::counted(std::uint32_t uid) const
{
    std::lock_guard guard(lock_);
    const auto found = users_.find(uid);
    // A uid with nothing open has no record and reads as 0.
    return found == users_.end() ? 0 : found->second.counted;
}

std::size_t ConnectionQuota::countedOverall() const
{
    std::lock_guard guard(lock_);
    return countedOverall_;
}

std::size_t ConnectionQuota::sharedInUse() const
{
    std::lock_guard guard(lock_);
    return sharedInUse_;
}

std::size_t ConnectionQuota::heldBytes(std::uint32_t uid) const
{
    std::lock_guard guard(lock_);
    const auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.heldBytes;
}

std::size_t ConnectionQuota::heldBytesOverall() const
{
    std::lock_guard guard(lock_);
    return bytesOverall_;
}

} // namespace tallowick
