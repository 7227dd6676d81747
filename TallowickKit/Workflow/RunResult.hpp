#pragma once

// How one presentation of a dialog ended, and the process exit code that
// belongs to it. The agent builds a RunResult when the user answers, the
// daemon when a run fails or is withdrawn; the command-line tool prints it
// and exits with exitCodeForResult(result, dialog).
//
// The coded form uses the field names as keys, omits absent optional
// fields and writes dates as Date values (a JSON printer makes them
// numbers of seconds since 2001; the state store turns them into text).

#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallowick {

struct Dialog;

enum class RunOutcome {
    button,     // a button was pressed; RunResult::button names it
    timeout,    // the dialog's time-out ran out
    dismissed,  // closed without an answer
    deferred,   // the user deferred
    cancelled,  // withdrawn before it was answered
    error,      // the run failed; message and exitCode say why
};

inline constexpr std::array<RunOutcome, 6> allRunOutcomes = {RunOutcome::button,   RunOutcome::timeout,
                                                             RunOutcome::dismissed, RunOutcome::deferred,
                                                             RunOutcome::cancelled, RunOutcome::error};

std::string_view rawValue(RunOutcome outcome);
// Exactly a case name, letter case included; anything else is none.
std::optional<RunOutcome> runOutcomeFromRawValue(std::string_view text);
// Fails with "Unknown outcome '<text>'" for any other text.
RunOutcome readRunOutcome(const Reader& in);

// The process exit codes that the command-line tool, run results and the
// daemon's error replies share. Records carry the raw integer, never this.
enum class ExitCode : std::int32_t {
    primary = 0,
    secondary = 2,
    otherButton = 3,
    timeout = 4,
    dismissed = 5,
    deferred = 6,
    noConsoleUser = 10,
    notPermitted = 20,
    invalidConfig = 30,
    mediaUnavailable = 40,
    daemonUnreachable = 50,
    internalError = 1,
};

// Declaration order, which is not the order of the raw values.
inline constexpr std::array<ExitCode, 12> allExitCodes = {
    ExitCode::primary,       ExitCode::secondary,     ExitCode::otherButton,      ExitCode::timeout,
    ExitCode::dismissed,     ExitCode::deferred,      ExitCode::noConsoleUser,    ExitCode::notPermitted,
    ExitCode::invalidConfig, ExitCode::mediaUnavailable, ExitCode::daemonUnreachable, ExitCode::internalError};

constexpr std::int32_t rawValue(ExitCode code) { return static_cast<std::int32_t>(code); }
// The case with this raw value, or none (7, 11, 60, ...).
std::optional<ExitCode> exitCodeFromRawValue(std::int32_t value);

struct RunResult {
    std::string runID;
    std::string dialogID;
    std::optional<std::string> workflowID;
    std::optional<std::string> user;
    std::optional<std::string> button;
    std::map<std::string, std::string> fields;  // field identifier to entered value
    RunOutcome outcome = RunOutcome::dismissed;
    std::optional<std::int64_t> deferMinutes;
    std::optional<Date> deferredUntil;
    std::optional<Date> presentedAt;
    std::optional<Date> respondedAt;
    std::optional<std::string> message;
    std::int32_t exitCode = 0;
    // The time-out ended the run: outcome timeout, or the press of the
    // dialog's time-out button, which reports the button like a person's.
    bool timedOut = false;

    // An error result with the code's raw value and an empty field map; the
    // caller fills in the workflow and the user where it knows them.
    static RunResult failure(std::string runID, std::string dialogID, ExitCode code, std::string message);

    // A copy whose fields keep only the values that may be reported: those
    // of the dialog's fields that report their value and are not secure.
    // Without a dialog nothing may be reported.
    RunResult redacted(const Dialog* dialog) const;

    bool operator==(const RunResult&) const = default;
};

// The exit code of a result for the dialog that was shown (none when it is
// not known): a pressed button maps by its role among the dialog's
// effective buttons, an error result to its own code when that is one.
ExitCode exitCodeForResult(const RunResult& result, const Dialog* dialog);

// Required: runID, dialogID, fields, outcome, exitCode (32-bit). Dates are
// numbers of seconds since 2001 or texts FlexibleDate reads.
RunResult readRunResult(const Reader& in);
Value writeRunResult(const RunResult& result);

std::size_t hashValue(const RunResult& result);

// Maps keyed by text as the workflow records code them (entered field
// values, button-set values, trigger fire dates): every member is read with
// `read`, keys exactly as written; written in key order.
template <class F>
auto readTextKeyedMap(const Reader& in, F read)
{
    KeyedReader map = in.keyed();
    std::map<std::string, decltype(read(std::declval<const Reader&>()))> out;
    for (const auto& entry : map.map())
        out[entry.key] = read(map.at(entry.key));
    return out;
}

template <class T>
Value writeTextKeyedMap(const std::map<std::string, T>& values)
{
    ValueMap out;
    for (const auto& [key, value] : values)
        out.appendNew(key, Value(value));
    return Value(std::move(out));
}

}  // namespace tallowick

template <>
struct std::hash<tallowick::RunResult> {
    std::size_t operator()(const tallowick::RunResult& result) const { return tallowick::hashValue(result); }
};
