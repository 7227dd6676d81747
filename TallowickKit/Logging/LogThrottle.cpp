#include "TallowickKit/Logging/LogThrottle.hpp"

#include <algorithm>

namespace tallowick {

std::string LogPermit::note() const
{
    if (leftOut == 0)
        return {};
    return " (" + std::to_string(leftOut) + " such lines left out before this one)";
}

LineRate LogThrottle::rate() const
{
    std::lock_guard guard(lock_);
    return rate_;
}

void LogThrottle::setRate(LineRate rate)
{
    std::lock_guard guard(lock_);
    rate_ = rate;
}

std::size_t LogThrottle::rememberedUsers() const
{
    std::lock_guard guard(lock_);
    return users_.size();
}

double LogThrottle::capacity(LineKind kind) const
{
    // An allowance that could never hold a line would silence its topic.
    const std::size_t lines = kind == LineKind::problem ? 1 : std::max<std::size_t>(1, rate_.linesAtOnce);
    return static_cast<double>(lines);
}

void LogThrottle::grow(Allowance& allowance, double capacity, double now) const
{
    if (now < allowance.grownAt) {
        // The clock was set back: the allowance grows again from now.
        allowance.grownAt = now;
        return;
    }
    if (rate_.secondsPerLine > 0)
        allowance.lines = std::min(capacity, allowance.lines + (now - allowance.grownAt) / rate_.secondsPerLine);
    else
        allowance.lines = capacity;
    allowance.grownAt = now;
}

LogThrottle::Allowance& LogThrottle::group(const GroupKey& key, double now)
{
    const double full = capacity(LineKind::event);
    const auto [found, added] = groups_.try_emplace(key, Allowance{full, now, 0});
    if (!added)
        grow(found->second, full, now);
    return found->second;
}

// A user's allowance that has grown back in full says nothing a missing one
// would not, apart from its count, which its group takes over. Looked over
// once per line's time, so the work stays proportional to the lines let
// through.
void LogThrottle::forgetGrownBack(double now)
{
    if (lastSweep_ && now >= *lastSweep_ && now - *lastSweep_ < rate_.secondsPerLine)
        return;
    lastSweep_ = now;
    for (auto it = users_.begin(); it != users_.end();) {
        UserAllowance& user = it->second;
        grow(user.allowance, user.capacity, now);
        if (user.allowance.lines < user.capacity) {
            ++it;
            continue;
        }
        if (user.allowance.leftOut > 0)
            group({it->first.first, user.group}, now).leftOut += user.allowance.leftOut;
        it = users_.erase(it);
    }
}

LogPermit LogThrottle::permit(const LineCause& cause)
{
    if (cause.uid == 0u)
        return {true, 0};
    try {
        return decide(cause);
    } catch (...) {
        // Out of memory: the line is left out, uncounted, rather than the
        // caller failing for it.
        return {};
    }
}

LogPermit LogThrottle::decide(const LineCause& cause)
{
    std::lock_guard guard(lock_);
    const double now = cause.now;
    forgetGrownBack(now);
    const std::string topic(cause.topic.name);
    const double userCapacity = capacity(cause.topic.kind);

    // The user's own allowance first: a user past it uses none of its
    // group's, which stays for the others.
    auto user = users_.end();
    if (cause.uid) {
        user = users_.find({topic, *cause.uid});
        if (user != users_.end()) {
            grow(user->second.allowance, userCapacity, now);
            if (user->second.allowance.lines < 1) {
                ++user->second.allowance.leftOut;
                return {};
            }
        }
    }
    Allowance& shared = group({topic, std::string(cause.group)}, now);
    if (shared.lines < 1) {
        ++shared.leftOut;
        return {};
    }
    shared.lines -= 1;
    LogPermit permit{true, std::exchange(shared.leftOut, 0)};
    if (cause.uid) {
        // Remembered from the first line written, never for a line left
        // out, so what is kept grows only with what is written.
        if (user == users_.end())
            user = users_.emplace(UserKey{topic, *cause.uid},
                                  UserAllowance{Allowance{userCapacity, now, 0}, userCapacity, std::string(cause.group)})
                       .first;
        user->second.allowance.lines -= 1;
        permit.leftOut += std::exchange(user->second.allowance.leftOut, 0);
    }
    return permit;
}

} // namespace tallowick
