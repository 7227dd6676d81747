/*
 * Converts triggers and their kinds between the Value tree and the model. readTrigger accepts a
 * bare kind text or a keyed map and finds the kind through lookUpKind, readTriggerKind accepts
 * only the exact raw value, and writeTrigger always writes the map. The "Time" text is stored
 * unchecked and parsed on demand by Trigger::timeComponents.
 */
#include "TallowickKit/Model/Trigger.hpp"
#include "TallowickKit/Model/TextCase.hpp"

#include "TallowickKit/Model/HashCombine.hpp"


#include <charconv>

namespace tallowick {

namespace {

// Serves both forms that readTrigger accepts; readTriggerKind uses the exact
// triggerKindFromRawValue instead.
std::optional<TriggerKind> lookUpKind(std::string_view text)
{
    return foldedRawValue(allTriggerKinds, text);
}

std::string unknownTrigger(std::string_view text)
{
    // Quotes the text as written, so "Wakeup" is reported as 'Wakeup'.
    return "Unknown trigger '" + std::string(text) + "'";
}

// An optional sign and at least one ASCII digit, nothing else, within 64 bits.
std::optional<std::int64_t> decimalInteger(std::string_view piece)
{
    // from_chars takes no leading '+', so the sign is removed here and only a '-' is put back:
    // "+7" gives 7, while "-", "" and "1.5" give none.
    std::string_view digits = piece;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    // Parse with the sign so that INT64_MIN fits.
    std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t number = 0;
    // Overflow makes from_chars report an error, so "99999999999999999999" gives none.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

}  // namespace

std::string_view rawValue(TriggerKind kind)
{
    switch (kind) {
    case TriggerKind::login: return "login";
    case TriggerKind::unlock: return "unlock";
    case TriggerKind::wake: return "wake";
    case TriggerKind::boot: return "boot";
    case TriggerKind::networkChange: return "networkChange";
    case TriggerKind::network: return "network";
    case TriggerKind::schedule: return "schedule";
    case TriggerKind::calendar: return "calendar";
    case TriggerKind::pathAppeared: return "pathAppeared";
    case TriggerKind::appLaunched: return "appLaunched";
    case TriggerKind::powerSourceChange: return "powerSourceChange";
    case TriggerKind::profileChanged: return "profileChanged";
    case TriggerKind::manual: return "manual";
    }
    // Reached only for a value outside the enumerators, which is then spelled like the default
    // kind.
    return "manual";
}

std::optional<TriggerKind> triggerKindFromRawValue(std::string_view text)
{
    return exactRawValue(allTriggerKinds, text);
}

Value writeTriggerKind(TriggerKind kind) { return Value(rawValue(kind)); }

TriggerKind readTriggerKind(const Reader& in)
{
    std::string text = in.readString();
    std::optional<TriggerKind> kind = triggerKindFromRawValue(text);
    if (!kind)
        in.fail(unknownTrigger(text));
    return *kind;
}

std::optional<TimeOfDay> Trigger::timeComponents() const
{
    if (!time)
        return std::nullopt;
    // Up to two numbers are taken from the ':'-separated pieces, and any piece that is empty or
    // not a plain integer is skipped: "09:30" and ":9:30" both give 9 and 30, and "9:30:15" stops
    // before 15.
    std::vector<std::int64_t> numbers;
    std::string_view rest = *time;
    while (numbers.size() < 2) {
        std::size_t colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        if (!piece.empty()) {
            if (std::optional<std::int64_t> number = decimalInteger(piece))
                numbers.push_back(*number);
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    // "0930" or "9:" yields a single number and gives none.
    if (numbers.size() < 2)
        return std::nullopt;
    TimeOfDay components{numbers[0], numbers[1]};
    // "24:00" and "7:60" give none.
    if (components.hour < 0 || components.hour > 23 || components.minute < 0 || components.minute > 59)
        return std::nullopt;
    return components;
}

constexpr std::string_view triggerKeyNames[] = {"Type", "Match", "Interval", "Weekdays", "Time", "Path",
    "BundleID"};
constinit const RecordKeys triggerKeys{"Trigger", triggerKeyNames};

Trigger readTrigger(const Reader& reader)
{
    Trigger trigger;
    // The text form sets only the kind; weekdays stays empty and every optional field stays unset.
    if (reader.isString()) {
        std::string text = reader.readString();
        std::optional<TriggerKind> kind = lookUpKind(text);
        if (!kind)
            reader.fail(unknownTrigger(text));
        trigger.kind = *kind;
        return trigger;
    }
    KeyedReader in = reader.keyed(triggerKeys);
    std::string type = in.string("Type");
    std::optional<TriggerKind> kind = lookUpKind(type);
    if (!kind)
        in.fail("Type", unknownTrigger(type));
    trigger.kind = *kind;
    trigger.match = in.readIfPresent("Match", readNetworkMatch);
    trigger.interval = in.readIfPresent("Interval", readInterval);
    // Read strictly: one number in place of the list is refused.
    trigger.weekdays = in.listIfPresent("Weekdays", readInt).value_or(std::vector<std::int64_t>{});
    trigger.time = in.stringIfPresent("Time");
    trigger.path = in.stringIfPresent("Path");
    trigger.bundleID = in.stringIfPresent("BundleID");
    return trigger;
}

Value writeTrigger(const Trigger& trigger)
{
    KeyedWriter out;
    out.set("Type", writeTriggerKind(trigger.kind));
    out.setIfPresent("Match", trigger.match, writeNetworkMatch);
    out.setIfPresent("Interval", trigger.interval, writeInterval);
    // Written even when empty, unlike the optional keys, so a trigger read from "login" writes
    // back as a map with both "Type" and "Weekdays".
    out.set("Weekdays", writeList(trigger.weekdays));
    out.setIfPresent("Time", trigger.time);
    out.setIfPresent("Path", trigger.path);
    out.setIfPresent("BundleID", trigger.bundleID);
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::TriggerKind>::operator()(const tallowick::TriggerKind& kind) const noexcept
{
    return std::hash<std::string_view>{}(tallowick::rawValue(kind));
}

std::size_t std::hash<tallowick::Trigger>::operator()(const tallowick::Trigger& t) const noexcept
{
    // Seeded with the hash of the kind's raw value, then folded with the six other fields, so it
    // covers every member that Trigger's operator== compares.
    std::size_t seed = std::hash<tallowick::TriggerKind>{}(t.kind);
    tallowick::hashing::fold(seed, tallowick::hashing::of(t.match, t.interval, t.weekdays, t.time, t.path, t.bundleID));
    return seed;
}
