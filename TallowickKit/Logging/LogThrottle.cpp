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

bool LineAllowance::grow(double capacity, double secondsPerLine, double now)
{
    if (now < grownAt) {
        // The clock was set back: the allowance grows again from now.
        grownAt = now;
        return lines >= 1;
    }
    if (secondsPerLine > 0)
        lines = std::min(capacity, lines + (now - grownAt) / secondsPerLine);
    else
        lines = capacity;
    grownAt = now;
    return lines >= 1;
}

LogPermit LineAllowance::take(double capacity, double secondsPerLine, double now)
{
    if (!grow(capacity, secondsPerLine, now)) {
        ++leftOut;
        return {};
    }
    return {true, spend()};
}

LogThrottle::Allowance& LogThrottle::group(const GroupKey& key, double now)
{
    const double full = capacity(LineKind::event);
    const auto [found, added] = groups_.try_emplace(key, Allowance::full(full, now));
    if (!added)
        found->second.grow(full, rate_.secondsPerLine, now);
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
        user.allowance.grow(user.capacity, rate_.secondsPerLine, now);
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
        if (user != users_.end() && !user->second.allowance.grow(userCapacity, rate_.secondsPerLine, now)) {
            ++user->second.allowance.leftOut;
            return {};
        }
    }
    Allowance& shared = group({topic, std::string(cause.group)}, now);
    if (shared.lines < 1) {
        ++shared.leftOut;
        return {};
    }
    LogPermit permit{true, shared.spend()};
    if (cause.uid) {
        // Remembered from the first line written, never for a line left
        // out, so what is kept grows only with what is written.
        if (user == users_.end())
            user = users_.emplace(UserKey{topic, *cause.uid},
                                  UserAllowance{Allowance::full(userCapacity, now), userCapacity, std::string(cause.group)})
                       .first;
        permit.leftOut += user->second.allowance.spend();
    }
    return permit;
}

} // namespace tallowick
