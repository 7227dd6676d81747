/*
 * Turns action maps into Action values and back, and hashes them. readAction matches "Type"
 * against typeNames without regard to case, builds the variant alternative at that index with
 * defaultKind, then fills its payload from the kind's own keys through std::visit. writeAction
 * emits typeName() and the same keys, and hashValue mixes the variant index with the same fields.
 * typeNames and the three visitor chains in readAction, writeAction and hashValue all follow the
 * order and members of Action::Kind, so a new kind needs an entry in each. context() sorts kinds
 * into user, root and engine from the kind alone.
 */
#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/Model/TextCase.hpp"

#include "TallowickKit/Model/HashCombine.hpp"


#include <functional>

namespace tallowick {

namespace {

// The written spelling of each kind, in the order of Action::Kind.
constexpr std::array<std::string_view, std::variant_size_v<Action::Kind>> typeNames = {
    "OpenURL", "OpenSettings", "OpenApp",  "OpenFile",        "RunScript", "JamfPolicy",      "Defer",
    "Restart", "Logout",       "Shutdown", "CopyToClipboard", "SetState",  "CompleteWorkflow"};

// Builds the alternative for a runtime `index` by recursing over compile-time indices, since
// std::in_place_index needs a constant. Each alternative is value-initialised with its member
// defaults: index 6 gives a Deferral with options {60, 240, 1440}. An index past the end yields
// CompleteWorkflow.
template <std::size_t I = 0>
Action::Kind defaultKind(std::size_t index)
{
    if constexpr (I < std::variant_size_v<Action::Kind>) {
        if (index == I)
            return Action::Kind(std::in_place_index<I>);
        return defaultKind<I + 1>(index);
    } else {
        return Action::CompleteWorkflow{};
    }
}

// Adapters that give readList an element reader for the Arguments and Options lists.
std::vector<std::string> readStrings(const Reader& in) { return in.readList(readString); }
std::vector<std::int64_t> readIntegers(const Reader& in) { return in.readList(readInt); }

}  // namespace

// The trailing return covers only values outside the three enumerators, which then also map to
// "user".
std::string_view rawValue(ActionContext context)
{
    switch (context) {
    case ActionContext::user: return "user";
    case ActionContext::root: return "root";
    case ActionContext::engine: return "engine";
    }
    return "user";
}

std::optional<ActionContext> actionContextFromRawValue(std::string_view text)
{
    // Unlike action types, this match does not fold case.
    return exactRawValue(allActionContexts, text);
}

ActionContext Action::context() const
{
    // Each kind lands in exactly one branch: RunScript and JamfPolicy are root; Deferral, SetState
    // and CompleteWorkflow are engine; the other eight kinds fall through to user.
    if (as<RunScript>() || as<JamfPolicy>())
        return ActionContext::root;
    if (as<Deferral>() || as<SetState>() || as<CompleteWorkflow>())
        return ActionContext::engine;
    return ActionContext::user;
}

bool Action::isPrivileged() const { return context() == ActionContext::root; }

// Indexes typeNames by the variant index, so the two must stay in the same order; a Deferral is
// written as "Defer".
std::string_view Action::typeName() const { return typeNames[kind.index()]; }

// Every key that any kind may use; actionKeys passes them to keyed() when reading.
constexpr std::string_view actionKeyNames[] = {"Type", "URL", "Pane", "BundleID", "Path", "Arguments",
    "ScriptID", "Event", "Options", "Confirm", "Text", "Key", "Value"};
constinit const RecordKeys actionKeys{"Action", actionKeyNames};

Action readAction(const Reader& reader)
{
    KeyedReader in = reader.keyed(actionKeys);
    std::string type = in.string("Type");
    std::optional<std::size_t> index;
    // A linear, case-folded match, so "defer", "DEFER" and "Defer" all pick index 6; the first
    // match wins.
    for (std::size_t i = 0; i < typeNames.size(); ++i) {
        if (foldedEquals(type, typeNames[i])) {
            index = i;
            break;
        }
    }
    // Reports the type as written, not folded, at the path of "Type".
    if (!index)
        in.fail("Type", "Unknown action type '" + type + "'");

    // Starts from the kind's defaults, so keys that are optional below keep those defaults when
    // absent.
    Action::Kind kind = defaultKind(*index);
    std::visit(
        [&](auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, Action::OpenURL>) {
                payload.url = in.string("URL");
            } else if constexpr (std::is_same_v<T, Action::OpenSettings>) {
                payload.pane = in.string("Pane");
            } else if constexpr (std::is_same_v<T, Action::OpenApp>) {
                // OpenApp takes all three keys as optional. An absent Arguments becomes an empty
                // list, which writeAction then omits, so a written action reads back equal.
                payload.bundleID = in.stringIfPresent("BundleID");
                payload.path = in.stringIfPresent("Path");
                payload.arguments = in.readIfPresent("Arguments", readStrings).value_or(std::vector<std::string>{});
            } else if constexpr (std::is_same_v<T, Action::OpenFile>) {
                payload.path = in.string("Path");
            } else if constexpr (std::is_same_v<T, Action::RunScript>) {
                payload.id = in.string("ScriptID");
            } else if constexpr (std::is_same_v<T, Action::JamfPolicy>) {
                payload.event = in.string("Event");
            } else if constexpr (std::is_same_v<T, Action::Deferral>) {
                // Options is replaced only when present; when absent, the three default offers
                // stay. A present empty list is kept as empty.
                if (std::optional<std::vector<std::int64_t>> options = in.readIfPresent("Options", readIntegers))
                    payload.options = std::move(*options);
            } else if constexpr (std::is_same_v<T, Action::Restart> || std::is_same_v<T, Action::Logout> ||
                                 std::is_same_v<T, Action::Shutdown>) {
                // A missing Confirm means true, matching the struct default.
                payload.confirm = in.booleanIfPresent("Confirm").value_or(true);
            } else if constexpr (std::is_same_v<T, Action::CopyToClipboard>) {
                payload.text = in.string("Text");
            } else if constexpr (std::is_same_v<T, Action::SetState>) {
                payload.key = in.string("Key");
                payload.value = in.string("Value");
            } else {
                // Turns a new kind without a branch here into a compile error.
                static_assert(std::is_same_v<T, Action::CompleteWorkflow>);
            }
        },
        kind);
    return Action(std::move(kind));
}

Value writeAction(const Action& action)
{
    KeyedWriter out;
    // Always the capitalised spelling, whatever case was read.
    out.set("Type", Value(action.typeName()));
    // CompleteWorkflow has no branch, so only "Type" is written for it.
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, Action::OpenURL>) {
                out.set("URL", payload.url);
            } else if constexpr (std::is_same_v<T, Action::OpenSettings>) {
                out.set("Pane", payload.pane);
            } else if constexpr (std::is_same_v<T, Action::OpenApp>) {
                // Absent optionals are left out, so they read back as absent.
                out.setIfPresent("BundleID", payload.bundleID);
                out.setIfPresent("Path", payload.path);
                if (!payload.arguments.empty())
                    out.set("Arguments", writeList(payload.arguments));
            } else if constexpr (std::is_same_v<T, Action::OpenFile>) {
                out.set("Path", payload.path);
            } else if constexpr (std::is_same_v<T, Action::RunScript>) {
                out.set("ScriptID", payload.id);
            } else if constexpr (std::is_same_v<T, Action::JamfPolicy>) {
                out.set("Event", payload.event);
            } else if constexpr (std::is_same_v<T, Action::Deferral>) {
                // Always written, even when it equals the defaults.
                out.set("Options", writeList(payload.options));
            } else if constexpr (std::is_same_v<T, Action::Restart> || std::is_same_v<T, Action::Logout> ||
                                 std::is_same_v<T, Action::Shutdown>) {
                // Written for true as well as false.
                out.set("Confirm", payload.confirm);
            } else if constexpr (std::is_same_v<T, Action::CopyToClipboard>) {
                out.set("Text", payload.text);
            } else if constexpr (std::is_same_v<T, Action::SetState>) {
                out.set("Key", payload.key);
                out.set("Value", payload.value);
            }
        },
        action.kind);
    return std::move(out).done();
}

std::size_t hashValue(const Action& action)
{
    return std::visit(
        [&action](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // The index is mixed into every hash, so kinds with equal payloads hash apart: a
            // Restart and a Logout, both with confirm true.
            std::size_t index = action.kind.index();
            if constexpr (std::is_same_v<T, Action::OpenURL>)
                return hashing::of(index, payload.url);
            else if constexpr (std::is_same_v<T, Action::OpenSettings>)
                return hashing::of(index, payload.pane);
            else if constexpr (std::is_same_v<T, Action::OpenApp>)
                return hashing::of(index, payload.bundleID, payload.path, payload.arguments);
            else if constexpr (std::is_same_v<T, Action::OpenFile>)
                return hashing::of(index, payload.path);
            else if constexpr (std::is_same_v<T, Action::RunScript>)
                return hashing::of(index, payload.id);
            else if constexpr (std::is_same_v<T, Action::JamfPolicy>)
                return hashing::of(index, payload.event);
            else if constexpr (std::is_same_v<T, Action::Deferral>)
                return hashing::of(index, payload.options);
            else if constexpr (std::is_same_v<T, Action::Restart> || std::is_same_v<T, Action::Logout> ||
                               std::is_same_v<T, Action::Shutdown>)
                return hashing::of(index, payload.confirm);
            else if constexpr (std::is_same_v<T, Action::CopyToClipboard>)
                return hashing::of(index, payload.text);
            else if constexpr (std::is_same_v<T, Action::SetState>)
                return hashing::of(index, payload.key, payload.value);
            else
                return hashing::of(index);
        },
        action.kind);
}

}  // namespace tallowick
