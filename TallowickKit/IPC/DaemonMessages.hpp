#pragma once

// What clients (agents, the command-line tool, the status app) send to the
// daemon, and what it answers: exactly one DaemonResponse per DaemonRequest.
// The JSON forms follow XPCCodec.hpp:
//
//   {"ping":{}}   {"status":{}}   {"status":{"workflowID":"patch"}}
//   {"error":{"code":20,"message":"Root required"}}
//   {"pong":{"version":1,"daemonVersion":"0.1.4"}}

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Model/Dialog.hpp"
#include "TallowickKit/Workflow/RunResult.hpp"
#include "TallowickKit/Workflow/StatusReport.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace tallowick {

// A one-off dialog from the command-line tool.
struct ShowRequest {
    ShowRequest() = default;
    ShowRequest(Dialog dialog, bool wait, std::map<std::string, std::string> environment,
                std::optional<std::string> runID = std::nullopt)
        : dialog(std::move(dialog)), wait(wait), environment(std::move(environment)), runID(std::move(runID))
    {
    }

    // Travels in its configuration-document form (PascalCase keys) and is
    // read back leniently, defaults applied.
    Dialog dialog{std::string(), LocalizedText()};
    bool wait = true;
    // Only the sender's "TALLOWICK_VAR_" variables, with their full names.
    std::map<std::string, std::string> environment;
    // The identifier the sender asks the run to have (a new random UUID in
    // upper-case text), so that it knows the run before the reply: a
    // caller whose daemon restarts while it waits asks for it again by
    // that identifier. None: the daemon picks one. An older daemon ignores
    // it.
    std::optional<std::string> runID;
    bool operator==(const ShowRequest&) const = default;
};

// One health check of the doctor reply.
struct DoctorCheck {
    std::string name;
    bool ok = false;
    std::string detail;
    bool operator==(const DoctorCheck&) const = default;
};

struct DaemonRequest {
    struct Hello {
        AgentHello hello;
        bool operator==(const Hello&) const = default;
    };
    struct SessionEventReport {
        SessionEvent event;
        bool operator==(const SessionEventReport&) const = default;
    };
    struct Log {
        LogEvent event;
        bool operator==(const Log&) const = default;
    };
    struct Show {
        ShowRequest request;
        bool operator==(const Show&) const = default;
    };
    // With `wait`, the reply waits for the run's end, as a waiting show's
    // does: only the run's owner may ask so (a caller that lost its
    // daemon while it waited). An older daemon ignores it.
    struct Result {
        Result() = default;
        explicit Result(std::string runID, bool wait = false) : runID(std::move(runID)), wait(wait) {}

        std::string runID;
        bool wait = false;
        bool operator==(const Result&) const = default;
    };
    // `requestID` (a run identifier the caller chose): a caller that lost
    // its daemon while the request's OnComplete list ran waits for that
    // list with `result(requestID, wait)`. An older daemon ignores it.
    struct Trigger {
        std::string workflowID;
        std::optional<std::string> requestID;
        bool operator==(const Trigger&) const = default;
    };
    // Without a workflow: every workflow, each row without its run history
    // (StatusReport.hpp says why).
    struct Status {
        std::optional<std::string> workflowID;
        bool operator==(const Status&) const = default;
    };
    struct Reset {
        std::string workflowID;
        bool operator==(const Reset&) const = default;
    };
    struct Complete {
        std::string workflowID;
        std::optional<std::string> requestID;
        bool operator==(const Complete&) const = default;
    };
    struct Reload {
        bool operator==(const Reload&) const = default;
    };
    struct Doctor {
        bool operator==(const Doctor&) const = default;
    };
    struct Ping {
        bool operator==(const Ping&) const = default;
    };

    // The twelve cases, in this order.
    using Kind = std::variant<Hello, SessionEventReport, Log, Show, Result, Trigger, Status, Reset, Complete,
                              Reload, Doctor, Ping>;
    Kind kind;

    template <class T>
        requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::decay_t<T>, DaemonRequest>)
    DaemonRequest(T&& kind) : kind(std::forward<T>(kind)) {}

    template <class T>
    const T* as() const {
        return std::get_if<T>(&kind);
    }
    // A request's own case, whose values may be moved out: a look through
    // the const one would copy what is moved from it.
    template <class T>
    T* as() {
        return std::get_if<T>(&kind);
    }
    // The case name as the JSON form writes it ("ping", "sessionEvent"...).
    std::string_view caseName() const;
    bool operator==(const DaemonRequest&) const = default;
};

struct DaemonResponse {
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    struct HelloAcknowledged {
        HelloAck ack;
        bool operator==(const HelloAcknowledged&) const = default;
    };
    // A refusal; code is an exit code (10, 20, 30, 1).
    struct Error {
        std::int32_t code = 1;
        std::string message;
        bool operator==(const Error&) const = default;
    };
    struct Result {
        RunResult result;
        bool operator==(const Result&) const = default;
    };
    struct Queued {
        std::string runID;
        bool operator==(const Queued&) const = default;
    };
    struct Status {
        std::vector<WorkflowStatusInfo> workflows;
        bool operator==(const Status&) const = default;
    };
    struct Doctor {
        std::vector<DoctorCheck> checks;
        bool operator==(const Doctor&) const = default;
    };
    struct Pong {
        std::int64_t version = 1;
        std::string daemonVersion;
        bool operator==(const Pong&) const = default;
    };

    // The eight cases, in this order.
    using Kind = std::variant<Ok, HelloAcknowledged, Error, Result, Queued, Status, Doctor, Pong>;
    Kind kind;

    template <class T>
        requires std::is_constructible_v<Kind, T&&> && (!std::is_same_v<std::decay_t<T>, DaemonResponse>)
    DaemonResponse(T&& kind) : kind(std::forward<T>(kind)) {}

    template <class T>
    const T* as() const {
        return std::get_if<T>(&kind);
    }
    std::string_view caseName() const;
    bool operator==(const DaemonResponse&) const = default;
};

Value writeMessage(const LogEvent& event);
LogEvent readMessage(const Reader& in, std::type_identity<LogEvent>);
Value writeMessage(const ShowRequest& request);
ShowRequest readMessage(const Reader& in, std::type_identity<ShowRequest>);
Value writeMessage(const DoctorCheck& check);
DoctorCheck readMessage(const Reader& in, std::type_identity<DoctorCheck>);
Value writeMessage(const DaemonRequest& request);
DaemonRequest readMessage(const Reader& in, std::type_identity<DaemonRequest>);
Value writeMessage(const DaemonResponse& response);
DaemonResponse readMessage(const Reader& in, std::type_identity<DaemonResponse>);

} // namespace tallowick
