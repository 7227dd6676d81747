/*
 * Encodes each message exchanged between daemon and agent as a keyed Value and reads it back, with
 * one writeMessage and one readMessage overload per type, the reader chosen by a
 * std::type_identity tag. Variant messages go through XPCCodec as a case name plus a keyed
 * payload, and a payload holding one value keeps it under "_0". The name tables, the caseName
 * lookups and the index switches in the readers all rely on one order, which must be that of the
 * variant alternatives. Optional fields are left out when absent and read back as nullopt.
 */
#include "TallowickKit/IPC/AgentMessages.hpp"

#include "TallowickKit/System/UUID.hpp"

#include <algorithm>
#include <array>
#include <functional>

namespace tallowick {

namespace {

// Each table lists case names in the order of its variant's alternatives. caseName indexes them by
// kind.index() and the readers switch on their positions, so reordering either side mislabels
// cases.
constexpr std::array<std::string_view, 5> sessionEventCases = {"login", "unlock", "wake", "appLaunched", "ssid"};
constexpr std::array<std::string_view, 4> agentRequestCases = {"present", "readiness", "dismiss", "ping"};
constexpr std::array<std::string_view, 4> agentResponseCases = {"result", "readiness", "ok", "error"};

// Wraps one value in a map under the key "_0", the payload shape of single-value cases.
Value single(Value value) {
    KeyedWriter out;
    out.set("_0", std::move(value));
    return std::move(out).done();
}

// An absent key yields nullopt rather than an error.
std::optional<std::string> readOptionalString(const KeyedReader& in, std::string_view key) {
    return in.stringIfPresent(key);
}

} // namespace

std::string_view AgentRequest::caseName() const { return agentRequestCases[kind.index()]; }
std::string_view AgentResponse::caseName() const { return agentResponseCases[kind.index()]; }

// Any kind but aqua is written as "loginwindow".
std::string_view rawValue(SessionKind kind) {
    return kind == SessionKind::aqua ? "aqua" : "loginwindow";
}

// Matching is exact and case-sensitive; anything else, "Aqua" included, gives nullopt.
std::optional<SessionKind> sessionKindFromRawValue(std::string_view text) {
    if (text == "aqua") {
        return SessionKind::aqua;
    }
    if (text == "loginwindow") {
        return SessionKind::loginwindow;
    }
    return std::nullopt;
}

std::size_t hashValue(const SessionEvent& event) {
    // The seed starts from the case index so that payload-less cases differ; string payloads are
    // mixed in with a hash_combine-style step.
    std::size_t seed = event.kind.index();
    auto mix = [&seed](const std::string& text) {
        seed ^= std::hash<std::string>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    if (const auto* launched = event.as<SessionEvent::AppLaunched>()) {
        mix(launched->bundleID);
    } else if (const auto* ssid = event.as<SessionEvent::SSID>()) {
        // A missing name differs from every name, the empty one included.
        seed ^= ssid->name ? 1 : 2;
        if (ssid->name) {
            mix(*ssid->name);
        }
    }
    return seed;
}

Value writeMessage(const AgentHello& hello) {
    KeyedWriter out;
    out.set("version", hello.version);
    // The session is sent as its raw text and must read back through sessionKindFromRawValue.
    out.set("session", rawValue(hello.session));
    out.set("uid", hello.uid);
    out.setIfPresent("user", hello.user);
    out.set("pid", hello.pid);
    out.set("notificationsAuthorized", hello.notificationsAuthorized);
    out.setIfPresent("auditSession", hello.auditSession);
    // An empty list is left out; the reader treats a missing key as no runs, so both cases
    // round-trip to empty.
    if (!hello.presentedRuns.empty()) {
        out.set("presentedRuns", writeList(hello.presentedRuns));
    }
    return std::move(out).done();
}

AgentHello readMessage(const Reader& reader, std::type_identity<AgentHello>) {
    const KeyedReader in = reader.keyed();
    AgentHello hello;
    hello.version = in.integer("version");
    const Reader session = in.at("session");
    const std::string sessionText = session.readString();
    const std::optional<SessionKind> kind = sessionKindFromRawValue(sessionText);
    // session.fail is relied on not to return, since kind is dereferenced next.
    if (!kind) {
        session.fail("Unknown session kind '" + sessionText + "'");
    }
    hello.session = *kind;
    // uid and pid are read with fixed widths, unsigned 32-bit and signed 32-bit.
    hello.uid = in.at("uid").readUInt32();
    hello.user = readOptionalString(in, "user");
    hello.pid = in.at("pid").readInt32();
    hello.notificationsAuthorized = in.boolean("notificationsAuthorized");
    hello.auditSession = readOptionalString(in, "auditSession");
    if (in.contains("presentedRuns")) {
        // Only the first few are read: an agent shows one run per lane.
        // Each is a run identifier as the daemon makes them, checked
        // before it is copied: nothing else names a run.
        const Reader runs = in.at("presentedRuns");
        // Elements beyond maxPresentedRuns are ignored, not rejected.
        const std::size_t count = std::min(runs.listSize(), AgentHello::maxPresentedRuns);
        for (std::size_t index = 0; index < count; ++index) {
            const Reader run = runs.element(index);
            const std::string* text = run.value().getText();
            // A non-text element makes getText null; it and a malformed identifier go to run.fail,
            // which must not return before *text.
            if (!text || !isRunIdentifier(*text)) {
                run.fail("Not a run identifier (a UUID in upper-case text)");
            }
            hello.presentedRuns.push_back(*text);
        }
    }
    return hello;
}

Value writeMessage(const HelloAck& ack) {
    KeyedWriter out;
    out.set("needsSSID", ack.needsSSID);
    // The bundle list is written even when empty.
    out.set("watchedBundleIDs", writeList(ack.watchedBundleIDs));
    return std::move(out).done();
}

HelloAck readMessage(const Reader& reader, std::type_identity<HelloAck>) {
    const KeyedReader in = reader.keyed();
    HelloAck ack;
    ack.needsSSID = in.boolean("needsSSID");
    ack.watchedBundleIDs = in.list("watchedBundleIDs", readString);
    return ack;
}

Value writeMessage(const SessionEvent& event) {
    return std::visit(
        [](const auto& c) -> Value {
            using Case = std::decay_t<decltype(c)>;
            // Login, Unlock and Wake carry no payload; AppLaunched keeps its identifier under
            // "bundleID".
            if constexpr (std::is_same_v<Case, SessionEvent::Login>) {
                return XPCCodec::writeCase("login");
            } else if constexpr (std::is_same_v<Case, SessionEvent::Unlock>) {
                return XPCCodec::writeCase("unlock");
            } else if constexpr (std::is_same_v<Case, SessionEvent::Wake>) {
                return XPCCodec::writeCase("wake");
            } else if constexpr (std::is_same_v<Case, SessionEvent::AppLaunched>) {
                KeyedWriter out;
                out.set("bundleID", c.bundleID);
                return XPCCodec::writeCase("appLaunched", std::move(out).done());
            } else {
                KeyedWriter out;
                // An absent network name leaves the key out, which reads back as nullopt rather
                // than as an empty name.
                out.setIfPresent("_0", c.name);
                return XPCCodec::writeCase("ssid", std::move(out).done());
            }
        },
        event.kind);
}

SessionEvent readMessage(const Reader& reader, std::type_identity<SessionEvent>) {
    const EnumerationCase c = XPCCodec::readCase(reader, sessionEventCases);
    // Indexes follow sessionEventCases; default takes the fifth case, ssid.
    switch (c.index) {
    case 0: return SessionEvent::Login{};
    case 1: return SessionEvent::Unlock{};
    case 2: return SessionEvent::Wake{};
    case 3: return SessionEvent::AppLaunched{c.payload.string("bundleID")};
    default: return SessionEvent::SSID{readOptionalString(c.payload, "_0")};
    }
}

Value writeMessage(const Readiness& readiness) {
    KeyedWriter out;
    out.set("ready", readiness.ready);
    out.setIfPresent("reason", readiness.reason);
    return std::move(out).done();
}

Readiness readMessage(const Reader& reader, std::type_identity<Readiness>) {
    const KeyedReader in = reader.keyed();
    Readiness readiness;
    // reason is optional and is omitted by the writer when absent.
    readiness.ready = in.boolean("ready");
    readiness.reason = readOptionalString(in, "reason");
    return readiness;
}

// The run, branding and scripts go through their own writers; the reader below must take the same
// keys.
Value writeMessage(const PresentRequest& request) {
    KeyedWriter out;
    out.set("run", writeQueuedRun(request.run));
    out.set("branding", writeBranding(request.branding));
    out.set("userScripts", writeList(request.userScripts, writeScript));
    out.set("respectBusy", request.respectBusy);
    out.set("busyMaxMinutes", request.busyMaxMinutes);
    return std::move(out).done();
}

PresentRequest readMessage(const Reader& reader, std::type_identity<PresentRequest>) {
    const KeyedReader in = reader.keyed();
    PresentRequest request;
    request.run = readQueuedRun(in.at("run"));
    request.branding = readBranding(in.at("branding"));
    request.userScripts = in.list("userScripts", readScript);
    request.respectBusy = in.boolean("respectBusy");
    // busyMaxMinutes is read as an integer, and no range check is applied here.
    request.busyMaxMinutes = in.integer("busyMaxMinutes");
    return request;
}

Value writeMessage(const AgentRequest& request) {
    // Present nests the whole PresentRequest under "_0", while the readiness question and
    // dismissal put their fields straight into the payload; ping sends an empty map.
    Value payload = std::visit(
        [](const auto& c) -> Value {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, AgentRequest::Present>) {
                return single(writeMessage(c.request));
            } else if constexpr (std::is_same_v<Case, AgentRequest::ReadinessQuestion>) {
                KeyedWriter out;
                // Priority travels as raw text and is parsed back by priorityFromRawValue.
                out.set("priority", rawValue(c.priority));
                out.set("graceSeconds", c.graceSeconds);
                out.set("respectBusy", c.respectBusy);
                return std::move(out).done();
            } else if constexpr (std::is_same_v<Case, AgentRequest::Dismiss>) {
                KeyedWriter out;
                out.set("runID", c.runID);
                return std::move(out).done();
            } else {
                return Value(ValueMap{});
            }
        },
        request.kind);
    return XPCCodec::writeCase(request.caseName(), std::move(payload));
}

AgentRequest readMessage(const Reader& reader, std::type_identity<AgentRequest>) {
    const EnumerationCase c = XPCCodec::readCase(reader, agentRequestCases);
    const KeyedReader& in = c.payload;
    switch (c.index) {
    // Each case reads the keys its writer case set; default covers ping, index 3.
    case 0: return AgentRequest::Present{readMessage(in.at("_0"), std::type_identity<PresentRequest>{})};
    case 1: {
        AgentRequest::ReadinessQuestion question;
        const Reader priority = in.at("priority");
        const std::string priorityText = priority.readString();
        const std::optional<Priority> parsedPriority = priorityFromRawValue(priorityText);
        // As with the session kind, fail must not return before *parsedPriority.
        if (!parsedPriority) {
            priority.fail("Unknown priority '" + priorityText + "'");
        }
        question.priority = *parsedPriority;
        question.graceSeconds = in.integer("graceSeconds");
        question.respectBusy = in.boolean("respectBusy");
        return question;
    }
    case 2: return AgentRequest::Dismiss{in.string("runID")};
    default: return AgentRequest::Ping{};
    }
}

Value writeMessage(const AgentResponse& response) {
    // Result, readiness answer and error each nest their one value under "_0"; ok sends an empty
    // map.
    Value payload = std::visit(
        [](const auto& c) -> Value {
            using Case = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<Case, AgentResponse::Result>) {
                return single(writeRunResult(c.result));
            } else if constexpr (std::is_same_v<Case, AgentResponse::ReadinessAnswer>) {
                return single(writeMessage(c.readiness));
            } else if constexpr (std::is_same_v<Case, AgentResponse::Error>) {
                return single(Value(c.message));
            } else {
                return Value(ValueMap{});
            }
        },
        response.kind);
    return XPCCodec::writeCase(response.caseName(), std::move(payload));
}

AgentResponse readMessage(const Reader& reader, std::type_identity<AgentResponse>) {
    const EnumerationCase c = XPCCodec::readCase(reader, agentResponseCases);
    const KeyedReader& in = c.payload;
    switch (c.index) {
    // Ok reads no payload; default takes the error, whose message is under "_0".
    case 0: return AgentResponse::Result{readRunResult(in.at("_0"))};
    case 1: return AgentResponse::ReadinessAnswer{readMessage(in.at("_0"), std::type_identity<Readiness>{})};
    case 2: return AgentResponse::Ok{};
    default: return AgentResponse::Error{in.string("_0")};
    }
}

} // namespace tallowick
