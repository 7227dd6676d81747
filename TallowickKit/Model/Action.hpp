#pragma once

// What the system does when a dialog button is pressed or a workflow
// completes. Documents write an action as a map with "Type" and the keys of
// its kind:
//
//   {"Type": "OpenURL", "URL": "https://intranet.example/help"}
//   {"Type": "defer", "Options": [15, 60]}        // "Type" in any case
//   {"Type": "RunScript", "ScriptID": "fix-vpn"}
//
// The writer always emits the capitalised spelling ("OpenURL", "Defer",
// "CompleteWorkflow"), so a written action reads back equal.

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallowick {

// Where an action is carried out.
enum class ActionContext {
    user,    // in the logged-in user's session, by the agent
    root,    // by the daemon, as root
    engine,  // by the daemon's workflow engine, on the run or the workflow state
};

inline constexpr std::array<ActionContext, 3> allActionContexts = {
    ActionContext::user, ActionContext::root, ActionContext::engine};

std::string_view rawValue(ActionContext context);
// The context whose raw text is exactly `text`, or none.
std::optional<ActionContext> actionContextFromRawValue(std::string_view text);

struct Action {
    struct OpenURL {
        std::string url;  // as written; checked by the validator, not here
        bool operator==(const OpenURL&) const = default;
    };
    struct OpenSettings {
        std::string pane;  // a pane name of SettingsPane::known() or a full link
        bool operator==(const OpenSettings&) const = default;
    };
    struct OpenApp {
        std::optional<std::string> bundleID;
        std::optional<std::string> path;
        std::vector<std::string> arguments;
        bool operator==(const OpenApp&) const = default;
    };
    struct OpenFile {
        std::string path;
        bool operator==(const OpenFile&) const = default;
    };
    struct RunScript {
        std::string id;  // a configured script's identifier
        bool operator==(const RunScript&) const = default;
    };
    struct JamfPolicy {
        std::string event;
        bool operator==(const JamfPolicy&) const = default;
    };
    struct Deferral {
        std::vector<std::int64_t> options = {60, 240, 1440};  // minutes, in offered order
        bool operator==(const Deferral&) const = default;
    };
    struct Restart {
        bool confirm = true;
        bool operator==(const Restart&) const = default;
    };
    struct Logout {
        bool confirm = true;
        bool operator==(const Logout&) const = default;
    };
    struct Shutdown {
        bool confirm = true;
        bool operator==(const Shutdown&) const = default;
    };
    struct CopyToClipboard {
        std::string text;
        bool operator==(const CopyToClipboard&) const = default;
    };
    struct SetState {
        std::string key;
        std::string value;
        bool operator==(const SetState&) const = default;
    };
    struct CompleteWorkflow {
        bool operator==(const CompleteWorkflow&) const = default;
    };

    // The thirteen kinds, in this order.
    using Kind = std::variant<OpenURL, OpenSettings, OpenApp, OpenFile, RunScript, JamfPolicy, Deferral,
                              Restart, Logout, Shutdown, CopyToClipboard, SetState, CompleteWorkflow>;

    Kind kind;

    Action(Kind kind) : kind(std::move(kind)) {}
    template <class T>
        requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::decay_t<T>, Kind>) &&
                 (!std::is_same_v<std::decay_t<T>, Action>)
    Action(T&& kind) : kind(std::forward<T>(kind))
    {
    }

    // The payload when the action is of kind T, else nullptr.
    template <class T>
    const T* as() const
    {
        return std::get_if<T>(&kind);
    }

    // Decided by the kind alone: a RunScript is a root action whatever the
    // run-as of the script it names.
    ActionContext context() const;
    // True exactly for RunScript and JamfPolicy.
    bool isPrivileged() const;
    // The "Type" the writer emits: "OpenURL", "Defer", ...
    std::string_view typeName() const;

    bool operator==(const Action&) const = default;
};

// The document keys readAction reads.
extern const RecordKeys actionKeys;
// Reads one action map. Fails with "Unknown action type '<as written>'" at
// the path of "Type" when the type is none of the thirteen spellings.
Action readAction(const Reader& in);
Value writeAction(const Action& action);

std::size_t hashValue(const Action& action);

}  // namespace tallowick

template <>
struct std::hash<tallowick::Action> {
    std::size_t operator()(const tallowick::Action& action) const { return tallowick::hashValue(action); }
};
