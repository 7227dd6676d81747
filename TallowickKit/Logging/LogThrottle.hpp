#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallowick {

// How often a kind of line may come. A problem that a user keeps causing (a
// refused connection, an overdue frame) is said once, and again only as the
// user's allowance grows back; an event (an agent connected, a dialog
// presented) may come as many times at once as the rate allows.
enum class LineKind { problem, event };

// A kind of line that others can make the process write again and again.
// The name is the program's own constant, never a text from outside.
struct LogTopic {
    std::string_view name;
    LineKind kind = LineKind::event;
};

// Who makes a line of a topic be written, and when.
struct LineCause {
    LogTopic topic;
    // The user; none for a line about nobody in particular (a connection
    // turned away before it was anybody's), which only its group's rate
    // holds.
    std::optional<std::uint32_t> uid;
    // Users that share an allowance (the daemon's pools); the program's own
    // constant. Empty: all users.
    std::string_view group;
    // Seconds, on any scale that does not jump.
    double now = 0;
};

// Whether a line is written now, and how many of its kind were left out
// before it, which the line then says.
struct LogPermit {
    bool write = false;
    std::size_t leftOut = 0;

    explicit operator bool() const { return write; }
    // " (12 such lines left out before this one)", or nothing.
    std::string note() const;
};

// Lines at once, and how soon an allowance grows back by one.
struct LineRate {
    std::size_t linesAtOnce = 10;
    double secondsPerLine = 60;
};

// Lines that may be written now: each line written spends one, and they
// grow back by one per `secondsPerLine` (all at once when that is 0) up to
// a capacity. The lines left out meanwhile are counted, for the next line
// written to say.
struct LineAllowance {
    double lines = 0;
    double grownAt = 0;
    std::size_t leftOut = 0;

    // Full from `now` on.
    static LineAllowance full(double capacity, double now = 0) { return {capacity, now, 0}; }
    // Grows it back to `now`: whether a line may be written. A clock set
    // back makes it grow again from `now`.
    bool grow(double capacity, double secondsPerLine, double now);
    // Spends a line that grow() found: how many were left out before it.
    std::size_t spend()
    {
        lines -= 1;
        return std::exchange(leftOut, 0);
    }
    // Grows it and spends a line, or counts one left out.
    LogPermit take(double capacity, double secondsPerLine, double now);
};

// Bounds the lines that users other than root can make a long-lived process
// write, so that no user can fill its log or push the lines of others out
// of it.
//
// Of each topic, a user may write one line of a problem, or `linesAtOnce`
// lines of an event, at once; all users of a group together `linesAtOnce`
// lines of each topic. Every allowance then grows back by one line per
// `secondsPerLine`. Each line left out is counted, and the next line of
// its topic written for that user, or for its group, says how many.
//
// What it remembers is bounded by the lines it lets through: a user's
// allowance is kept from the user's first line until it has grown back in
// full, then forgotten, its count of lines left out passing to its group.
// Topics and groups are constants of the program, so their allowances are
// few.
//
// Safe to call from any thread.
class LogThrottle {
public:
    explicit LogThrottle(LineRate rate = {}) : rate_(rate) {}
    LogThrottle(const LogThrottle&) = delete;
    LogThrottle& operator=(const LogThrottle&) = delete;

    LineRate rate() const;
    // Applies from the next line on; what was left out stays counted.
    void setRate(LineRate rate);

    // Whether a line with this cause is written now (always for root); a
    // line that is not counts as left out. Never throws.
    LogPermit permit(const LineCause& cause);

    // Users (of all topics) whose allowances are remembered now.
    std::size_t rememberedUsers() const;

private:
    using Allowance = LineAllowance;
    struct UserAllowance {
        Allowance allowance;
        double capacity = 1;
        std::string group;
    };
    using GroupKey = std::pair<std::string, std::string>;  // topic, group
    using UserKey = std::pair<std::string, std::uint32_t>; // topic, uid

    LogPermit decide(const LineCause& cause);
    double capacity(LineKind kind) const;
    Allowance& group(const GroupKey& key, double now);
    void forgetGrownBack(double now);

    mutable std::mutex lock_;
    LineRate rate_;
    std::map<GroupKey, Allowance> groups_;
    std::map<UserKey, UserAllowance> users_;
    std::optional<double> lastSweep_;
};

} // namespace tallowick
