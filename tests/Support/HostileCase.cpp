/*
 * Drives the daemon under the harness through raw socket connections and reads its state back.
 * Queue counts come from root's Doctor request, the rest from the accounting line, and dates and
 * sizes from the log folder. drainQueue and waitForRest poll these with waitUntil until one
 * deadline. The payload builders make encoded requests of chosen sizes. openConnections, sendEach,
 * relay and agentConnection send them, answering the daemon's own questions with answerPolitely
 * while they wait.
 */
#include "Support/HostileCase.hpp"

#include "Support/AnsweringAgent.hpp"
#include "Support/Polling.hpp"
#include "Support/TimedExchanges.hpp"

#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tallowick::test {

DaemonHarnessOptions hostileCaseOptions(std::vector<std::string> extraEnvironment)
{
    DaemonHarnessOptions options;
    // Remote sessions c8 and c9 for the two remote users; the console session comes from the
    // harness.
    options.remoteSessions = {RemoteSession{"c8", remoteUID}, RemoteSession{"c9", otherRemoteUID}};
    options.extraEnvironment = std::move(extraEnvironment);
    return options;
}

std::optional<QueueCounts> queueCounts(DaemonHarness& daemon, std::chrono::milliseconds limit)
{
    const Exchange doctor =
        exchange(daemon.socketPath().string(), XPCCodec::encode(DaemonRequest(DaemonRequest::Doctor{})), limit);
    // Without a doctor reply within `limit`, the result is none.
    if (!doctor.says("doctor"))
        return std::nullopt;
    const DaemonResponse response = XPCCodec::decode<DaemonResponse>(doctor.reply);
    for (const DoctorCheck& check : response.as<DaemonResponse::Doctor>()->checks) {
        // A Queue check whose detail yields both numbers gives them, and any other check is passed
        // over. None is returned when no check matches.
        QueueCounts counts;
        // "3 queued, 1 presenting"
        if (check.name == "Queue" &&
            std::sscanf(check.detail.c_str(), "%d queued, %d presenting", &counts.queued, &counts.presenting) == 2)
            return counts;
    }
    return std::nullopt;
}

bool drainQueue(DaemonHarness& daemon, std::chrono::milliseconds limit, std::string* why)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // One deadline covers the agent's wait and every poll; left() stops at zero, so a late call
    // never gets negative time.
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    // The agent lives until the function returns, so it keeps answering the runs presented to it
    // while the queue is polled.
    AnsweringAgent agent(daemon.socketPath(), consoleUID);
    if (!agent.waitUntilAcknowledged(std::min(left(), std::chrono::milliseconds(20000)))) {
        if (why)
            *why = "the console user's agent was not taken: " + agent.trouble();
        return false;
    }
    // Kept outside the poll so the failure text can report the last reading.
    std::optional<QueueCounts> counts;
    const bool empty = waitUntil(
        [&] {
            counts = queueCounts(daemon, std::min(left(), std::chrono::milliseconds(20000)));
            return counts && counts->queued == 0 && counts->presenting == 0;
        },
        left());
    if (!empty && why)
        *why = counts ? std::to_string(counts->queued) + " queued and " + std::to_string(counts->presenting) +
                            " presenting after " + std::to_string(agent.presented()) + " presented"
                      : "root's doctor was not answered";
    return empty;
}

std::optional<Accounting> waitForRest(DaemonHarness& daemon, std::size_t bytes, std::chrono::milliseconds limit,
                                      std::string* last)
{
    std::optional<Accounting> rest;
    std::string line;
    const bool atRest = waitUntil(
        [&] {
            line = daemon.accountingLine();
            rest = Accounting::parse(line);
            return rest && rest->places() == 0 && rest->waiting() == 0 && rest->bytes <= bytes;
        },
        limit);
    if (last)
        *last = line;
    // On timeout the last parsed accounting is dropped, but `last` still gets its line.
    return atRest ? rest : std::nullopt;
}

std::string lastLogLines(DaemonHarness& daemon, std::size_t count)
{
    // Those of its accounting, which the watch asked for, left out.
    std::vector<std::string> lines = daemon.logLines();
    std::erase_if(lines, [](const std::string& line) {
        return line.find("Accounting of local clients:") != std::string::npos;
    });
    std::string text;
    // Starts at zero when there are fewer than `count` lines; each line is cut to 400 characters
    // and put on its own indented line.
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
        text += "\n  " + lines[i].substr(0, 400);
    return text;
}

LogFiles readLogFiles(DaemonHarness& daemon)
{
    // Dates as the file log writes them ("2026-03-01T09:15:02.123Z" in UTC,
    // as the harness runs the daemon), compared as text to the second.
    char now[32];
    // One second ahead, so lines of the current second are not taken as later than now; the
    // fixed-width text sorts as the times do.
    const std::time_t clock = std::time(nullptr) + 1;
    std::tm parts{};
    ::gmtime_r(&clock, &parts);
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%S", &parts);
    constexpr std::size_t dateLength = 19;
    LogFiles files;
    std::vector<std::string> lines;
    std::error_code none;
    // With the error code, a missing folder yields empty counts instead of an exception. Every
    // file in the log's folder, current or rotated, adds to the size.
    for (const auto& entry : std::filesystem::directory_iterator(daemon.logFile().parent_path(), none)) {
        files.bytes += entry.file_size();
        std::ifstream file(entry.path());
        for (std::string line; std::getline(file, line);)
            lines.push_back(line.substr(0, 300));
    }
    for (const std::string& line : lines)
        files.startLine = files.startLine || (line.find(" starting (uid ") != std::string::npos &&
                                              line.find("[daemon] tallowickd ") != std::string::npos);
    // The start, from the first line the daemon echoed (which no rotation
    // takes away).
    const std::vector<std::string> echoed = daemon.logLines();
    // With no echoed line the start is empty, and no line sorts before it, so only dates after now
    // count.
    const std::string started = echoed.empty() ? std::string() : echoed.front().substr(0, dateLength);
    for (const std::string& line : lines) {
        const std::string date = line.substr(0, dateLength);
        if ((date < started || date > now) && files.misdated.size() < 5)
            files.misdated.push_back(line);
    }
    return files;
}

std::string paddedStatus(std::size_t bytes)
{
    const std::string start = R"({"status":{"workflowID":")";
    const std::string end = R"("}})";
    // Pads the text to exactly `bytes`: the start is 25 characters and the end 3, so 40 bytes
    // gives 12 x's. `bytes` must be at least 28.
    return start + std::string(bytes - start.size() - end.size(), 'x') + end;
}

std::string showPayload(std::size_t messageBytes, bool wait, const std::map<std::string, std::string>& environment,
                        const std::string& message)
{
    Dialog dialog("big", LocalizedText("A long message"));
    // A given message replaces the generated one, and its size with it.
    dialog.message = LocalizedText(message.empty() ? std::string(messageBytes, 'm') : message);
    return XPCCodec::encode(DaemonRequest(DaemonRequest::Show{ShowRequest{dialog, wait, environment}}));
}

std::vector<RawConnection> openConnections(const std::filesystem::path& socket, unsigned uid, int count)
{
    std::vector<RawConnection> connections;
    for (int i = 0; i < count; ++i) {
        std::optional<RawConnection> connection = RawConnection::open(socket, uid);
        if (!connection)
            throw std::runtime_error("connection " + std::to_string(i) + " of uid " + std::to_string(uid) + " failed");
        connections.push_back(std::move(*connection));
    }
    return connections;
}

int sendEach(std::vector<RawConnection>& connections, const std::vector<std::string>& frames,
             std::chrono::milliseconds limit)
{
    // Bytes sent so far, per frame. Frame i goes on connection i, so there must be at least as
    // many connections as frames.
    std::vector<std::size_t> sent(frames.size(), 0);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (bool more = true; more && std::chrono::steady_clock::now() < deadline;) {
        more = false;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (sent[i] == frames[i].size() || connections[i].ended())
                continue;
            // A zero timeout sends only what the socket takes now, and the offset grows by what
            // the call reports sent.
            sent[i] += connections[i].send(std::string_view(frames[i]).substr(sent[i]), std::chrono::milliseconds(0));
            more = more || (sent[i] < frames[i].size() && !connections[i].ended());
        }
        // A 5 ms pause between rounds keeps the loop from spinning while the daemon reads.
        if (more)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Frames cut short by an ended connection or by the deadline are not counted.
    int whole = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
        whole += sent[i] == frames[i].size();
    return whole;
}

void answerPolitely(RawConnection& connection, const Frame& request)
{
    std::string reply = XPCCodec::encode(AgentResponse(AgentResponse::Ok{}));
    // A readiness question is told apart by that quoted word appearing anywhere in its payload.
    if (request.payload.find(R"("readiness")") != std::string::npos)
        reply = XPCCodec::encode(AgentResponse(AgentResponse::ReadinessAnswer{Readiness{true, std::nullopt}}));
    connection.send(encodeFrame(FrameKind::reply, request.id, reply), std::chrono::seconds(10));
}

DaemonRequest logRequest(std::size_t bytes, Date date)
{
    LogEvent event;
    event.date = date;
    event.level = LogLevel::error;
    event.message = std::string(bytes, 'r');
    event.process = "agent";
    return DaemonRequest(DaemonRequest::Log{event});
}

std::vector<std::optional<DaemonResponse>> relay(RawConnection& agent, int count, const DaemonRequest& request,
                                                 std::chrono::milliseconds limit)
{
    const std::string payload = XPCCodec::encode(request);
    std::vector<std::uint64_t> ids;
    // All requests go out before any reply is read, so they are in flight together.
    for (int i = 0; i < count; ++i)
        ids.push_back(agent.sendRequest(payload, limit));
    std::vector<std::optional<DaemonResponse>> replies;
    // Replies are read in sending order, each waiting up to `limit`, so the whole can take `count`
    // times `limit`.
    for (const std::uint64_t id : ids)
        replies.push_back(agent.response(id, limit, [&](const Frame& question) { answerPolitely(agent, question); }));
    return replies;
}

std::optional<RawConnection> agentConnection(const std::filesystem::path& socket, unsigned uid,
                                             std::chrono::milliseconds limit, std::vector<std::string> presentedRuns)
{
    std::optional<RawConnection> agent = RawConnection::open(socket, uid);
    if (!agent)
        return std::nullopt;
    AgentHello hello;
    hello.session = SessionKind::aqua;
    hello.presentedRuns = std::move(presentedRuns);
    const std::uint64_t id = agent->sendRequest(DaemonRequest(DaemonRequest::Hello{hello}), limit);
    const std::optional<DaemonResponse> ack =
        agent->response(id, limit, [&](const Frame& request) { answerPolitely(*agent, request); });
    // A reply that is not a hello acknowledgement counts as refused.
    if (!ack || !ack->as<DaemonResponse::HelloAcknowledged>())
        return std::nullopt;
    return agent;
}

} // namespace tallowick::test
