#include "tallowickd/ConnectionQuota.hpp"

#include <algorithm>

namespace tallowick {

std::shared_ptr<ConnectionQuota> ConnectionQuota::create(Limits limits)
{
    return std::shared_ptr<ConnectionQuota>(new ConnectionQuota(limits));
}

// MARK: - Places

ConnectionQuota::Place::Place(std::shared_ptr<ConnectionQuota> quota, std::uint32_t uid, Kind kind)
    : quota_(std::move(quota)), uid_(uid), kind_(kind)
{
}

ConnectionQuota::Place::Place(Place&& other) noexcept
    : quota_(std::move(other.quota_)), uid_(other.uid_), kind_(other.kind_), bytes_(other.bytes_)
{
    other.bytes_ = 0;
}

ConnectionQuota::Place& ConnectionQuota::Place::operator=(Place&& other) noexcept
{
    if (this != &other) {
        release();
        quota_ = std::move(other.quota_);
        uid_ = other.uid_;
        kind_ = other.kind_;
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

ConnectionQuota::Place::~Place() { release(); }

void ConnectionQuota::Place::becomeAgent()
{
    if (quota_ && kind_ == Kind::counted && quota_->makeAgent(uid_, bytes_))
        kind_ = Kind::agent;
}

bool ConnectionQuota::Place::takeBytes(std::size_t bytes)
{
    if (quota_ && kind_ == Kind::counted && !quota_->take(uid_, bytes))
        return false;
    bytes_ += bytes;
    return true;
}

void ConnectionQuota::Place::giveBytes(std::size_t bytes)
{
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    if (quota_ && kind_ == Kind::counted)
        quota_->give(uid_, bytes);
}

void ConnectionQuota::Place::release()
{
    if (!quota_)
        return;
    const std::shared_ptr<ConnectionQuota> quota = std::move(quota_);
    quota_.reset();
    quota->release(uid_, kind_, bytes_);
    bytes_ = 0;
}

// MARK: - The quota

ConnectionQuota::Admission ConnectionQuota::admit(Caller caller)
{
    const bool privileged = caller.isPrivileged();
    std::lock_guard guard(lock_);
    User& user = users_[caller.uid];
    Refusal refusal = Refusal::none;
    if (!privileged && user.counted >= limits_.perUser)
        refusal = Refusal::userLimit;
    else if (!privileged && countedOverall_ >= limits_.allUsers)
        refusal = Refusal::allUsersLimit;
    if (refusal != Refusal::none) {
        Admission admission;
        admission.refusal = refusal;
        admission.firstRefusal = !user.refusalLogged;
        user.refusalLogged = true;
        if (user.open == 0)
            users_.erase(caller.uid);
        return admission;
    }
    ++user.open;
    if (!privileged) {
        ++user.counted;
        ++countedOverall_;
    }
    Admission admission;
    admission.place.emplace(Place(shared_from_this(), caller.uid, privileged ? Place::Kind::privileged : Place::Kind::counted));
    return admission;
}

bool ConnectionQuota::firstOverdueFrame(std::uint32_t uid) { return firstLogged(uid, &User::overdueLogged); }

bool ConnectionQuota::firstOverBudget(std::uint32_t uid) { return firstLogged(uid, &User::overBudgetLogged); }

bool ConnectionQuota::firstLogged(std::uint32_t uid, bool User::*logged)
{
    std::lock_guard guard(lock_);
    const auto found = users_.find(uid);
    if (found == users_.end())
        return true;
    const bool first = !(found->second.*logged);
    found->second.*logged = true;
    return first;
}

std::size_t ConnectionQuota::counted(std::uint32_t uid) const
{
    std::lock_guard guard(lock_);
    const auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.counted;
}

std::size_t ConnectionQuota::countedOverall() const
{
    std::lock_guard guard(lock_);
    return countedOverall_;
}

std::size_t ConnectionQuota::heldBytes(std::uint32_t uid) const
{
    std::lock_guard guard(lock_);
    const auto found = users_.find(uid);
    return found == users_.end() ? 0 : found->second.heldBytes;
}

bool ConnectionQuota::makeAgent(std::uint32_t uid, std::size_t bytes)
{
    std::lock_guard guard(lock_);
    const auto found = users_.find(uid);
    if (found == users_.end() || found->second.agents >= limits_.agentsPerUser || found->second.counted == 0)
        return false;
    --found->second.counted;
    --countedOverall_;
    ++found->second.agents;
    found->second.heldBytes -= std::min(bytes, found->second.heldBytes);
    return true;
}

bool ConnectionQuota::take(std::uint32_t uid, std::size_t bytes)
{
    std::lock_guard guard(lock_);
    const auto found = users_.find(uid);
    if (found == users_.end())
        return true;
    std::size_t& held = found->second.heldBytes;
    if (bytes > limits_.bytesPerUser - std::min(held, limits_.bytesPerUser))
        return false;
    held += bytes;
    return true;
}

void ConnectionQuota::give(std::uint32_t uid, std::size_t bytes)
{
    std::lock_guard guard(lock_);
    const auto found = users_.find(uid);
    if (found != users_.end())
        found->second.heldBytes -= std::min(bytes, found->second.heldBytes);
}

void ConnectionQuota::release(std::uint32_t uid, Place::Kind kind, std::size_t bytes)
{
    std::lock_guard guard(lock_);
    const auto found = users_.find(uid);
    if (found == users_.end())
        return;
    User& user = found->second;
    --user.open;
    if (kind == Place::Kind::counted) {
        --user.counted;
        --countedOverall_;
        user.heldBytes -= std::min(bytes, user.heldBytes);
    } else if (kind == Place::Kind::agent) {
        --user.agents;
    }
    if (user.open == 0)
        users_.erase(found);
}

} // namespace tallowick
