#pragma once

// A script that buttons and conditions name by identifier: given by path or
// by content, run as root or as the user, with a time-out and arguments.

#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

enum class ScriptRunAs { root, user };

inline constexpr std::array<ScriptRunAs, 2> allScriptRunAs = {ScriptRunAs::root, ScriptRunAs::user};

std::string_view rawValue(ScriptRunAs runAs);
// Exactly "root" or "user"; "Root" and "admin" give none.
std::optional<ScriptRunAs> scriptRunAsFromRawValue(std::string_view text);

struct Script {
    std::string id;
    ScriptRunAs runAs = ScriptRunAs::root;
    // Exactly one of content and path is meant to be set; the validator
    // reports scripts with both or neither.
    std::optional<std::string> content;
    std::optional<std::string> path;
    std::int64_t timeoutSeconds = 120;
    std::vector<std::string> arguments;

    bool operator==(const Script&) const = default;
};

// The document keys readScript reads.
extern const RecordKeys scriptKeys;
Script readScript(const Reader& in);
Value writeScript(const Script& script);

}  // namespace tallowick

template <>
struct std::hash<tallowick::Script> {
    std::size_t operator()(const tallowick::Script& value) const noexcept;
};
