/*
 * Converts daemon requests and responses, and the log events, show requests and doctor checks they
 * carry, to and from the keyed Value form that XPCCodec turns into bytes. Each message is written
 * as one case: std::visit builds the payload for the variant's active alternative, and
 * XPCCodec::writeCase puts it under the case name. Reading goes the other way: XPCCodec::readCase
 * matches the name against the same table and yields its index, and a switch on that index
 * rebuilds the alternative. The name tables, the variant orders and the reading switches must
 * therefore list the cases in one order.
 */
#include "TallowickKit/IPC/DaemonMessages.hpp"

#include "TallowickKit/System/UUID.hpp"

#include <array>

namespace tallowick {

namespace {

// Indexed by the variant index of DaemonRequest::Kind, both in caseName and in the reading switch.
// A case added to the variant needs its name at the same position here, or messages would be
// written and read under the wrong name.
constexpr std::array<std::string_view, 12> requestCases = {
    "hello", "sessionEvent", "log", "show", "result", "trigger", "status", "reset", "complete", "reload", "doctor", "ping"};
// The same rule holds for DaemonResponse::Kind: position 7, "pong", is its last alternative, which
// the reading switch reaches through default.
constexpr std::array<std::string_view, 8> responseCases = {"ok",     "helloAck", "error",  "result",
                                                          "queued", "status",   "doctor", "pong"};

// The form of a case with one unlabelled associated value: the value sits under the key "_0",
// which the readers fetch with in.at("_0").
Value associatedValue(Value value) {
    KeyedWriter out;
    out.set("_0", std::move(value));
    return std::move(out).done();
}

// One named field, for a case with a single labelled value: Reset{"w"} becomes {"workflowID":"w"}
// and, once writeCase wraps it, {"reset":{"workflowID":"w"}}.
Value labelled(std::string_view label, Value value) {
    KeyedWriter out;
    out.set(std::string(label), std::move(value));
    return std::move(out).done();
}

// A request's name, when it is one a run could have: anything else the
// daemon would keep or wait under is left out, as if none were given.
std::optional<std::string> requestIdentifier(const KeyedReader& in) {
    std::optional<std::string> requestID = in.stringIfPresent("requestID");
    // A present but malformed identifier is dropped instead of failing the whole request, so
    // Trigger and Complete are still read, only without a caller-chosen name.
    if (requestID && !isRunIdentifier(*requestID))
        requestID.reset();
    return requestID;
}

} // namespace

// Each array has exactly one entry per alternative (12 and 8), so kind.index() always falls inside
// it.
std::string_view DaemonRequest::caseName() const { return requestCases[kind.index()]; }
std::string_view DaemonResponse::caseName() const { return responseCases[kind.index()]; }

Value writeMessage(const LogEvent& event) {
    KeyedWriter out;
    out.set("date", XPCCodec::encodeDate(event.date));
    out.set("level", rawValue(event.level));
    out.set("category", rawValue(event.category));
    out.set("message", event.message);
    out.setIfPresent("workflowID", event.workflowID);
    out.setIfPresent("runID", event.runID);
    out.set("process", event.process);
    return std::move(out).done();
}

LogEvent readMessage(const Reader& reader, std::type_identity<LogEvent>) {
    const KeyedReader in = reader.keyed();
    LogEvent event;
    event.date = XPCCodec::decodeDate(in.at("date"));
    // Level and category travel as raw text. An unknown value is reported through the reader of
    // that key, with the offending text in the message, rather than mapped to a default.
    const Reader level = in.at("level");
    const std::string levelText = level.readString();
    const std::optional<LogLevel> parsedLevel = logLevelFromRawValue(levelText);
    if (!parsedLevel) {
        level.fail("Unknown log level '" + levelText + "'");
    }
    event.level = *parsedLevel;
    const Reader category = in.at("category");
    const std::string categoryText = category.readString();
    const std::optional<LogCategory> parsedCategory = logCategoryFromRawValue(categoryText);
    if (!parsedCategory) {
        category.fail("Unknown log category '" + categoryText + "'");
    }
    event.category = *parsedCategory;
    event.message = in.string("message");
    event.workflowID = in.stringIfPresent("workflowID");
    event.runID = in.stringIfPresent("runID");
    event.process = in.string("process");
    return event;
}

Value writeMessage(const ShowRequest& request) {
    KeyedWriter out;
    out.set("dialog", writeDialog(request.dialog));
    out.set("wait", request.wait);
    ValueMap environment;
    // Entries are appended in std::map key order, so the written environment has its names sorted
    // whatever order the sender inserted them in.
    for (const auto& [name, value] : request.environment) {
        environment.appendNew(name, Value(value));
    }
    out.set("environment", Value(std::move(environment)));
    out.setIfPresent("runID", request.runID);
    return std::move(out).done();
}

ShowRequest readMessage(const Reader& reader, std::type_identity<ShowRequest>) {
    const KeyedReader in = reader.keyed();
    ShowRequest request;
    request.dialog = readDialog(in.at("dialog"));
    request.wait = in.boolean("wait");
    const KeyedReader environment = in.at("environment").keyed();
    // Every key of the received map is read back as a string through the same keyed reader, so the
    // environment holds exactly the names that were sent.
    for (const auto& [name, value] : environment.map()) {
        request.environment[name] = environment.string(name);
    }
    request.runID = in.stringIfPresent("runID");
    return request;
}

Value writeMessage(const DoctorCheck& check) {
    KeyedWriter out;
    out.set("name", check.name);
    out.set("ok", check.ok);
    out.set("detail", check.detail);
    return std::move(out).done();
}

DoctorCheck readMessage(const Reader& reader, std::type_identity<DoctorCheck>) {
    const KeyedReader in = reader.keyed();
    DoctorCheck check;
    check.name = in.string("name");
    check.ok = in.boolean("ok");
    check.detail = in.string("detail");
    return check;
}

Value writeMessage(const DaemonRequest& request) {
    Value payload = std::visit(
        [](const auto& c) -> Value {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, DaemonRequest::Hello>) {
                return associatedValue(writeMessage(c.hello));
            } else if constexpr (std::is_same_v<Case, DaemonRequest::SessionEventReport>) {
                return associatedValue(writeMessage(c.event));
            } else if constexpr (std::is_same_v<Case, DaemonRequest::Log>) {
                return associatedValue(writeMessage(c.event));
            } else if constexpr (std::is_same_v<Case, DaemonRequest::Show>) {
                return associatedValue(writeMessage(c.request));
            } else if constexpr (std::is_same_v<Case, DaemonRequest::Result>) {
                KeyedWriter out;
                out.set("runID", c.runID);
                // wait is written only when set, so a plain result request keeps the short form
                // {"result":{"runID":...}}; the reader takes a missing key as false.
                if (c.wait) {
                    out.set("wait", true);
                }
                return std::move(out).done();
            } else if constexpr (std::is_same_v<Case, DaemonRequest::Trigger> ||
                                 std::is_same_v<Case, DaemonRequest::Complete>) {
                // Trigger and Complete share one form: the workflow, plus requestID only when one
                // is given.
                KeyedWriter out;
                out.set("workflowID", c.workflowID);
                out.setIfPresent("requestID", c.requestID);
                return std::move(out).done();
            } else if constexpr (std::is_same_v<Case, DaemonRequest::Reset>) {
                return labelled("workflowID", c.workflowID);
            } else if constexpr (std::is_same_v<Case, DaemonRequest::Status>) {
                KeyedWriter out;
                // Without a workflow the payload is empty, giving {"status":{}}; the reader maps
                // the missing key back to none.
                out.setIfPresent("workflowID", c.workflowID);
                return std::move(out).done();
            } else {
                // Reload, Doctor and Ping carry nothing and are written as an empty map.
                return Value(ValueMap{});
            }
        },
        request.kind);
    return XPCCodec::writeCase(request.caseName(), std::move(payload));
}

DaemonRequest readMessage(const Reader& reader, std::type_identity<DaemonRequest>) {
    const EnumerationCase c = XPCCodec::readCase(reader, requestCases);
    const KeyedReader& in = c.payload;
    // Case numbers follow requestCases, so default takes index 11, Ping.
    switch (c.index) {
    case 0: return DaemonRequest::Hello{readMessage(in.at("_0"), std::type_identity<AgentHello>{})};
    case 1: return DaemonRequest::SessionEventReport{readMessage(in.at("_0"), std::type_identity<SessionEvent>{})};
    case 2: return DaemonRequest::Log{readMessage(in.at("_0"), std::type_identity<LogEvent>{})};
    case 3: return DaemonRequest::Show{readMessage(in.at("_0"), std::type_identity<ShowRequest>{})};
    case 4: return DaemonRequest::Result{in.string("runID"), in.booleanIfPresent("wait").value_or(false)};
    // The caller-chosen identifier passes through requestIdentifier, unlike Result's runID, which
    // is taken as sent.
    case 5: return DaemonRequest::Trigger{in.string("workflowID"), requestIdentifier(in)};
    case 6: return DaemonRequest::Status{in.stringIfPresent("workflowID")};
    case 7: return DaemonRequest::Reset{in.string("workflowID")};
    case 8: return DaemonRequest::Complete{in.string("workflowID"), requestIdentifier(in)};
    case 9: return DaemonRequest::Reload{};
    case 10: return DaemonRequest::Doctor{};
    default: return DaemonRequest::Ping{};
    }
}

Value writeMessage(const DaemonResponse& response) {
    Value payload = std::visit(
        [](const auto& c) -> Value {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, DaemonResponse::HelloAcknowledged>) {
                return associatedValue(writeMessage(c.ack));
            } else if constexpr (std::is_same_v<Case, DaemonResponse::Error>) {
                KeyedWriter out;
                out.set("code", c.code);
                out.set("message", c.message);
                return std::move(out).done();
            } else if constexpr (std::is_same_v<Case, DaemonResponse::Result>) {
                return associatedValue(writeRunResult(c.result));
            } else if constexpr (std::is_same_v<Case, DaemonResponse::Queued>) {
                return labelled("runID", c.runID);
            } else if constexpr (std::is_same_v<Case, DaemonResponse::Status>) {
                return associatedValue(writeList(c.workflows, writeWorkflowStatusInfo));
            } else if constexpr (std::is_same_v<Case, DaemonResponse::Doctor>) {
                return associatedValue(writeList(c.checks, [](const DoctorCheck& check) { return writeMessage(check); }));
            } else if constexpr (std::is_same_v<Case, DaemonResponse::Pong>) {
                KeyedWriter out;
                out.set("version", c.version);
                out.set("daemonVersion", c.daemonVersion);
                return std::move(out).done();
            } else {
                return Value(ValueMap{});
            }
        },
        response.kind);
    return XPCCodec::writeCase(response.caseName(), std::move(payload));
}

DaemonResponse readMessage(const Reader& reader, std::type_identity<DaemonResponse>) {
    const EnumerationCase c = XPCCodec::readCase(reader, responseCases);
    const KeyedReader& in = c.payload;
    switch (c.index) {
    case 0: return DaemonResponse::Ok{};
    case 1: return DaemonResponse::HelloAcknowledged{readMessage(in.at("_0"), std::type_identity<HelloAck>{})};
    case 2: {
        DaemonResponse::Error error;
        // The code is read as a 32-bit integer to match the type of DaemonResponse::Error's field.
        error.code = in.at("code").readInt32();
        error.message = in.string("message");
        return error;
    }
    case 3: return DaemonResponse::Result{readRunResult(in.at("_0"))};
    case 4: return DaemonResponse::Queued{in.string("runID")};
    case 5: return DaemonResponse::Status{in.at("_0").readList(readWorkflowStatusInfo)};
    case 6: {
        // readList needs one callable per element; the lambda picks the DoctorCheck overload,
        // which a bare function name could not do among the several readMessage overloads.
        auto read = [](const Reader& r) { return readMessage(r, std::type_identity<DoctorCheck>{}); };
        return DaemonResponse::Doctor{in.at("_0").readList(read)};
    }
    // Index 7, Pong. Its version is read as a general integer into the 64-bit field.
    default: {
        DaemonResponse::Pong pong;
        pong.version = in.integer("version");
        pong.daemonVersion = in.string("daemonVersion");
        return pong;
    }
    }
}

} // namespace tallowick
