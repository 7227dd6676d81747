#pragma once

// What an agent and the daemon say to each other: the agent's registration
// and session events (carried by DaemonRequest), and the daemon's requests to
// the agent with the agent's replies, over the connection the agent opened.
// The JSON forms follow XPCCodec.hpp; every record here has a writeMessage
// and a readMessage overload so that XPCCodec can carry it on its own.

#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Model/Branding.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Model/Script.hpp"
#include "TallowickKit/Workflow/QueuedRun.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tallowick {

// The kind of session an agent serves; read only from exactly these texts.
enum class SessionKind { aqua, loginwindow };

std::string_view rawValue(SessionKind kind);
std::optional<SessionKind> sessionKindFromRawValue(std::string_view text);

// An agent's registration. The daemon replaces uid and pid with the
// connection's before it uses them.
struct AgentHello {
    std::int64_t version = 1;
    SessionKind session = SessionKind::aqua;
    std::uint32_t uid = 0;
    std::optional<std::string> user;  // absent at the login window
    std::int32_t pid = 0;
    bool notificationsAuthorized = false;
    std::optional<std::string> auditSession;  // "<uid>-<session>"
    // Runs presented on an earlier connection that the agent still shows,
    // or whose answer it keeps because that connection ended (the daemon
    // restarted, say): the daemon hands them back to it rather than
    // showing them again, and has it dismiss those it no longer knows.
    // Left out when empty; an older daemon ignores it. At most
    // maxPresentedRuns are read, and a hello naming anything but run
    // identifiers (isRunIdentifier) is not read at all.
    std::vector<std::string> presentedRuns;
    static constexpr std::size_t maxPresentedRuns = 64;
    bool operator==(const AgentHello&) const = default;
};

// The daemon's answer to a hello.
struct HelloAck {
    bool needsSSID = false;
    std::vector<std::string> watchedBundleIDs;  // sorted, without repeats
    bool operator==(const HelloAck&) const = default;
};

// Something that happened in an agent's session.
struct SessionEvent {
    struct Login {
        bool operator==(const Login&) const = default;
    };
    struct Unlock {
        bool operator==(const Unlock&) const = default;
    };
    struct Wake {
        bool operator==(const Wake&) const = default;
    };
    struct AppLaunched {
        std::string bundleID;
        bool operator==(const AppLaunched&) const = default;
    };
    // The Wi-Fi network name; none when not on a Wi-Fi network.
    struct SSID {
        std::optional<std::string> name;
        bool operator==(const SSID&) const = default;
    };

    using Kind = std::variant<Login, Unlock, Wake, AppLaunched, SSID>;
    Kind kind;

    template <class T>
        requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::decay_t<T>, SessionEvent>)
    SessionEvent(T&& kind) : kind(std::forward<T>(kind)) {}

    template <class T>
    const T* as() const {
        return std::get_if<T>(&kind);
    }
    bool operator==(const SessionEvent&) const = default;
};

std::size_t hashValue(const SessionEvent& event);

// An agent's answer to a readiness question.
struct Readiness {
    bool ready = false;
    std::optional<std::string> reason;  // "grace", or what occupies the user
    bool operator==(const Readiness&) const = default;
};

// What the daemon hands an agent to present.
struct PresentRequest {
    // Its dialog with media already prepared as local files.
    QueuedRun run{std::string(), Dialog(std::string(), LocalizedText()), std::nullopt, 0, std::nullopt, Date{}};
    Branding branding;  // configuration-document form
    std::vector<Script> userScripts;  // configuration-document form
    bool respectBusy = true;
    std::int64_t busyMaxMinutes = 0;
    bool operator==(const PresentRequest&) const = default;
};

// The daemon's requests to an agent.
struct AgentRequest {
    struct Present {
        PresentRequest request;
        bool operator==(const Present&) const = default;
    };
    struct ReadinessQuestion {
        Priority priority = Priority::normal;
        std::int64_t graceSeconds = 0;
        bool respectBusy = true;
        bool operator==(const ReadinessQuestion&) const = default;
    };
    struct Dismiss {
        std::string runID;
        bool operator==(const Dismiss&) const = default;
    };
    struct Ping {
        bool operator==(const Ping&) const = default;
    };

    using Kind = std::variant<Present, ReadinessQuestion, Dismiss, Ping>;
    Kind kind;

    template <class T>
        requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::decay_t<T>, AgentRequest>)
    AgentRequest(T&& kind) : kind(std::forward<T>(kind)) {}

    template <class T>
    const T* as() const {
        return std::get_if<T>(&kind);
    }
    std::string_view caseName() const;
    bool operator==(const AgentRequest&) const = default;
};

// An agent's replies.
struct AgentResponse {
    struct Result {
        RunResult result;
        bool operator==(const Result&) const = default;
    };
    struct ReadinessAnswer {
        Readiness readiness;
        bool operator==(const ReadinessAnswer&) const = default;
    };
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    // "bad request" for a request the agent cannot read, "agent shutting
    // down" while it ends.
    struct Error {
        std::string message;
        bool operator==(const Error&) const = default;
    };

    using Kind = std::variant<Result, ReadinessAnswer, Ok, Error>;
    Kind kind;

    template <class T>
        requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::decay_t<T>, AgentResponse>)
    AgentResponse(T&& kind) : kind(std::forward<T>(kind)) {}

    template <class T>
    const T* as() const {
        return std::get_if<T>(&kind);
    }
    std::string_view caseName() const;
    bool operator==(const AgentResponse&) const = default;
};

Value writeMessage(const AgentHello& hello);
AgentHello readMessage(const Reader& in, std::type_identity<AgentHello>);
Value writeMessage(const HelloAck& ack);
HelloAck readMessage(const Reader& in, std::type_identity<HelloAck>);
Value writeMessage(const SessionEvent& event);
SessionEvent readMessage(const Reader& in, std::type_identity<SessionEvent>);
Value writeMessage(const Readiness& readiness);
Readiness readMessage(const Reader& in, std::type_identity<Readiness>);
Value writeMessage(const PresentRequest& request);
PresentRequest readMessage(const Reader& in, std::type_identity<PresentRequest>);
Value writeMessage(const AgentRequest& request);
AgentRequest readMessage(const Reader& in, std::type_identity<AgentRequest>);
Value writeMessage(const AgentResponse& response);
AgentResponse readMessage(const Reader& in, std::type_identity<AgentResponse>);

} // namespace tallowick

template <>
struct std::hash<tallowick::SessionEvent> {
    std::size_t operator()(const tallowick::SessionEvent& event) const { return tallowick::hashValue(event); }
};
