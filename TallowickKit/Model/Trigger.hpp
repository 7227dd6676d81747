#pragma once

// The events that start a workflow run. Documents write a trigger as its
// kind alone or as a map with "Type" and the fields its kind uses:
//
//   "Triggers": ["login", "wake"]
//   "Triggers": [{"Type": "calendar", "Time": "09:30", "Weekdays": [2, 3, 4, 5, 6]}]
//
// Kinds are matched without regard to case; the writer always emits the map
// with the kind's raw value.

#include "TallowickKit/Model/Condition.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Primitives.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

enum class TriggerKind {
    login,
    unlock,
    wake,
    boot,
    networkChange,
    network,
    schedule,
    calendar,
    pathAppeared,
    appLaunched,
    powerSourceChange,
    profileChanged,
    manual,  // no event fires it; only a manual trigger request does
};

inline constexpr std::array<TriggerKind, 13> allTriggerKinds = {
    TriggerKind::login,         TriggerKind::unlock,       TriggerKind::wake,
    TriggerKind::boot,          TriggerKind::networkChange, TriggerKind::network,
    TriggerKind::schedule,      TriggerKind::calendar,     TriggerKind::pathAppeared,
    TriggerKind::appLaunched,   TriggerKind::powerSourceChange, TriggerKind::profileChanged,
    TriggerKind::manual};

std::string_view rawValue(TriggerKind kind);
// The exact raw value only ("Login" gives none); a kind read or written on
// its own, outside a Trigger, uses this form.
std::optional<TriggerKind> triggerKindFromRawValue(std::string_view text);
Value writeTriggerKind(TriggerKind kind);
TriggerKind readTriggerKind(const Reader& in);  // exact raw value

struct TimeOfDay {
    std::int64_t hour = 0;
    std::int64_t minute = 0;
    bool operator==(const TimeOfDay&) const = default;
};

struct Trigger {
    TriggerKind kind = TriggerKind::manual;
    // The reader keeps every field whatever the kind; which fields a kind
    // needs is the validator's concern.
    std::optional<NetworkMatch> match;     // network
    std::optional<Interval> interval;      // schedule
    std::vector<std::int64_t> weekdays;    // calendar: 1 Sunday .. 7 Saturday; empty: every day
    std::optional<std::string> time;       // calendar: "HH:mm", 24-hour clock
    std::optional<std::string> path;       // pathAppeared
    std::optional<std::string> bundleID;   // appLaunched

    // Hour and minute of `time`, or none when it cannot be used.
    std::optional<TimeOfDay> timeComponents() const;

    bool operator==(const Trigger&) const = default;
};

// The document keys readTrigger reads.
extern const RecordKeys triggerKeys;
// A text is the kind alone; otherwise a map with "Type". Fails with
// "Unknown trigger '<as written>'" at the trigger (text form) or at its
// "Type" (map form).
Trigger readTrigger(const Reader& in);
Value writeTrigger(const Trigger& trigger);

}  // namespace tallowick

template <>
struct std::hash<tallowick::TriggerKind> {
    std::size_t operator()(const tallowick::TriggerKind& value) const noexcept;
};

template <>
struct std::hash<tallowick::Trigger> {
    std::size_t operator()(const tallowick::Trigger& value) const noexcept;
};
