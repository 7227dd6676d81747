/*
 * Turns detached-run requests and results into JSON files in the run's folder, and reads them
 * back. The writers build a Value tree and write it atomically with mode 0600. The readers parse
 * under a byte bound and rebuild the struct only when every field has the expected type and range;
 * otherwise they give none. The helpers in the anonymous namespace parse a file and pull typed
 * fields out of a ValueMap for the readers.
 */
#include "TallowickKit/System/DetachedRun.hpp"

#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Platform/FileText.hpp"
#include "TallowickKit/Workflow/AtomicFile.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tallowick {

namespace {

// A request carries a dialog's answers; the 16 MiB a message may hold bounds
// them, and so what is read back.
constexpr std::size_t detachedRequestBytes = 64u * 1024 * 1024;
// Two kept output streams, every byte escaped at worst.
constexpr std::size_t detachedResultBytes = 16u * ProcessRunner::outputLimit + 4096;

// An absent text becomes JSON null, so optionalRunTextAt can tell a missing id from an empty one.
Value optionalRunText(const std::optional<std::string>& text)
{
    return text ? Value(*text) : Value(nullptr);
}

double runSeconds(std::chrono::nanoseconds duration)
{
    // The result is fractional seconds, so 1500 ms becomes 1.5; runDurationAt turns it back on
    // reading.
    return std::chrono::duration<double>(duration).count();
}

std::optional<Value> parsedRunFile(const std::filesystem::path& file, std::size_t limit)
{
    // A file readSmallFile does not return gives none, and so does a parse that throws a
    // std::exception.
    const std::optional<std::string> text = readSmallFile(file.string(), limit);
    if (!text)
        return std::nullopt;
    try {
        return parseJSON(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Readers that give up on the first thing out of place.
const std::string* runTextAt(const ValueMap& map, std::string_view key)
{
    const Value* value = map.find(key);
    return value ? value->getText() : nullptr;
}

bool optionalRunTextAt(const ValueMap& map, std::string_view key, std::optional<std::string>& out)
{
    const Value* value = map.find(key);
    // An absent key and a JSON null both leave out untouched and count as read; only a present
    // value that is not text fails.
    if (!value || value->isNull())
        return true;
    const std::string* text = value->getText();
    if (!text)
        return false;
    out = *text;
    return true;
}

std::optional<double> runSecondsAt(const ValueMap& map, std::string_view key)
{
    const Value* value = map.find(key);
    if (!value)
        return std::nullopt;
    // A whole number such as 30 is accepted whether the value holds it as a real or as an integer.
    // NaN, infinities and negatives give none.
    std::optional<double> number = value->getReal();
    if (!number) {
        if (const std::optional<std::int64_t> whole = value->getInteger())
            number = static_cast<double>(*whole);
    }
    if (!number || !std::isfinite(*number) || *number < 0)
        return std::nullopt;
    return number;
}

std::optional<std::chrono::nanoseconds> runDurationAt(const ValueMap& map, std::string_view key)
{
    // The one-day bound also keeps the cast in range: 86400 s is 8.64e13 ns, well inside a 64-bit
    // count.
    const std::optional<double> value = runSecondsAt(map, key);
    // A day is more than any delay the runner waits for.
    if (!value || *value > 86400)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*value));
}

} // namespace

void DetachedRun::writeRequest(const std::filesystem::path& folder, const DetachedRunRequest& request)
{
    ValueArray arguments;
    for (const std::string& argument : request.arguments)
        arguments.emplace_back(argument);
    ValueMap environment;
    for (const auto& [name, value] : request.environment)
        environment.appendNew(name, Value(value));
    // kind is stored as the word "policy" or "script", the only two readRequest accepts.
    const ValueMap label{
        {"kind", Value(request.label.kind == DetachedRunRequest::Kind::policy ? "policy" : "script")},
        {"name", Value(request.label.name)},
        {"run", optionalRunText(request.label.runID)},
        {"workflow", optionalRunText(request.label.workflowID)},
    };
    // The timeout is stored as the double it is. The two delays go through runSeconds, and on
    // reading only they get the one-day cap.
    const ValueMap root{
        {"program", Value(request.program)},
        {"arguments", Value(std::move(arguments))},
        {"environment", Value(std::move(environment))},
        {"timeout", Value(request.timeout)},
        {"killDelay", Value(runSeconds(request.timing.killDelay))},
        {"drainDelay", Value(runSeconds(request.timing.drainDelay))},
        {"label", Value(label)},
    };
    // Mode 0600 keeps the environment, and so any secrets it carries, readable by root alone.
    writeFileAtomically(folder / requestFile, toJSON(Value(root)), 0600);
}

std::optional<DetachedRunRequest> DetachedRun::readRequest(const std::filesystem::path& folder)
{
    const std::optional<Value> value = parsedRunFile(folder / requestFile, detachedRequestBytes);
    const ValueMap* root = value ? value->getMap() : nullptr;
    if (!root)
        return std::nullopt;
    DetachedRunRequest request;
    const std::string* program = runTextAt(*root, "program");
    const Value* arguments = root->find("arguments");
    const Value* environment = root->find("environment");
    const Value* label = root->find("label");
    const std::optional<double> timeout = runSecondsAt(*root, "timeout");
    const std::optional<std::chrono::nanoseconds> killDelay = runDurationAt(*root, "killDelay");
    const std::optional<std::chrono::nanoseconds> drainDelay = runDurationAt(*root, "drainDelay");
    // Every top-level field is checked for presence and type before anything is copied. An empty
    // program also gives none.
    if (!program || program->empty() || !arguments || !arguments->getArray() || !environment ||
        !environment->getMap() || !label || !label->getMap() || !timeout || !killDelay || !drainDelay)
        return std::nullopt;
    request.program = *program;
    for (const Value& argument : *arguments->getArray()) {
        const std::string* text = argument.getText();
        if (!text)
            return std::nullopt;
        request.arguments.push_back(*text);
    }
    for (const auto& [name, entry] : *environment->getMap()) {
        const std::string* text = entry.getText();
        // A name that is empty or holds '=' cannot form a NAME=value entry, so the whole request
        // is given up.
        if (!text || name.empty() || name.find('=') != std::string::npos)
            return std::nullopt;
        request.environment[name] = *text;
    }
    request.timeout = *timeout;
    request.timing.killDelay = *killDelay;
    request.timing.drainDelay = *drainDelay;
    const ValueMap& labels = *label->getMap();
    const std::string* kind = runTextAt(labels, "kind");
    const std::string* name = runTextAt(labels, "name");
    // run and workflow may be absent or null, but each must be text when present.
    if (!kind || (*kind != "script" && *kind != "policy") || !name ||
        !optionalRunTextAt(labels, "run", request.label.runID) ||
        !optionalRunTextAt(labels, "workflow", request.label.workflowID))
        return std::nullopt;
    request.label.kind = *kind == "policy" ? DetachedRunRequest::Kind::policy : DetachedRunRequest::Kind::script;
    request.label.name = *name;
    return request;
}

// Only one outcome's fields are written: the four of output, or launchFailure alone. readResult
// tells them apart by whether launchFailure is there.
void DetachedRun::writeResult(const std::filesystem::path& folder, const DetachedRunResult& result)
{
    ValueMap root;
    if (result.output) {
        root.appendNew("status", Value(result.output->status));
        root.appendNew("timedOut", Value(result.output->timedOut));
        root.appendNew("stdout", Value(result.output->stdout));
        root.appendNew("stderr", Value(result.output->stderr));
    } else {
        root.appendNew("launchFailure", Value(result.launchFailure));
    }
    writeFileAtomically(folder / resultFile, toJSON(Value(std::move(root))), 0600);
}

std::optional<DetachedRunResult> DetachedRun::readResult(const std::filesystem::path& folder)
{
    const std::optional<Value> value = parsedRunFile(folder / resultFile, detachedResultBytes);
    const ValueMap* root = value ? value->getMap() : nullptr;
    if (!root)
        return std::nullopt;
    DetachedRunResult result;
    // A textual launchFailure decides the outcome by itself, and the other keys are not looked at.
    if (const std::string* failure = runTextAt(*root, "launchFailure")) {
        result.launchFailure = *failure;
        return result;
    }
    const Value* status = root->find("status");
    const Value* timedOut = root->find("timedOut");
    const std::string* out = runTextAt(*root, "stdout");
    const std::string* err = runTextAt(*root, "stderr");
    if (!status || !status->getInteger() || !timedOut || !timedOut->getBool() || !out || !err)
        return std::nullopt;
    const std::int64_t code = *status->getInteger();
    const bool late = *timedOut->getBool();
    // The status stays 64-bit until it is checked against the int32 range, so 2147483648 gives
    // none rather than wrapping.
    if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    result.output = ProcessOutput{static_cast<std::int32_t>(code), *out, *err, late};
    return result;
}

} // namespace tallowick
