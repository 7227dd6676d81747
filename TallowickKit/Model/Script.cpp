/*
 * Reads and writes Script records under fixed keys. Absent optional keys fall back to run-as root,
 * a 120-second time-out and no arguments. The writer emits every key except an absent Content or
 * Path, so a written script reads back equal.
 */
#include "TallowickKit/Model/Script.hpp"

#include "TallowickKit/Model/HashCombine.hpp"

namespace tallowick {

std::string_view rawValue(ScriptRunAs runAs)
{
    // Any value other than root gives "user"; the enum has only these two.
    return runAs == ScriptRunAs::root ? "root" : "user";
}

std::optional<ScriptRunAs> scriptRunAsFromRawValue(std::string_view text)
{
    return exactRawValue(allScriptRunAs, text);
}

constexpr std::string_view scriptKeyNames[] = {"ID", "RunAs", "Content", "Path", "TimeoutSeconds", "Arguments"};
constinit const RecordKeys scriptKeys{"Script", scriptKeyNames};

Script readScript(const Reader& reader)
{
    KeyedReader in = reader.keyed(scriptKeys);
    Script script;
    script.id = in.string("ID");
    // "RunAs" must be exactly one of the raw texts; absent means root.
    script.runAs =
        in.readIfPresent("RunAs", [](const Reader& value) { return readExactRawValue(value, allScriptRunAs, "run-as value"); })
            .value_or(ScriptRunAs::root);
    script.content = in.stringIfPresent("Content");
    script.path = in.stringIfPresent("Path");
    script.timeoutSeconds = in.integerIfPresent("TimeoutSeconds").value_or(120);
    // Read strictly: one text in place of the list is a mistake, not a list of one.
    script.arguments = in.listIfPresent("Arguments", readString).value_or(std::vector<std::string>{});
    return script;
}

Value writeScript(const Script& script)
{
    KeyedWriter out;
    out.set("ID", Value(script.id));
    out.set("RunAs", Value(rawValue(script.runAs)));
    out.setIfPresent("Content", script.content);
    out.setIfPresent("Path", script.path);
    out.set("TimeoutSeconds", Value(script.timeoutSeconds));
    out.set("Arguments", writeList(script.arguments));
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::Script>::operator()(const tallowick::Script& s) const noexcept
{
    // Hashes the same six fields that operator== compares, so equal scripts hash alike.
    return tallowick::hashing::of(s.id, s.runAs, s.content, s.path, s.timeoutSeconds, s.arguments);
}
