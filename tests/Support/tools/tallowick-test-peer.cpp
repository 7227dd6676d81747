// tallowick-test-peer: a client of the daemon's socket for end-to-end tests,
// speaking the real wire protocol over the real socket. It can be a
// command-line client (one request, one reply) or a scripted agent that
// answers the daemon's requests.
//
//   tallowick-test-peer --socket PATH [--uid N] [--answer CASE=JSON|hold]...
//
// --uid switches to that user (group N too, no supplementary groups) before
// connecting, so the daemon's peer check sees the real uid.
// --answer gives the reply to every agent request of a case ("present",
// "readiness", "dismiss", "ping"), an AgentResponse in its JSON form, or
// "hold" to keep the request unanswered until an "answer" line. Without a
// script: ping and dismiss get {"ok":{}}, readiness {"readiness":{"_0":
// {"ready":true}}}, present an error reply "not scripted".
//
// Standard input, one command a line:
//   {…}            a DaemonRequest JSON, sent as it is
//   raw TEXT       TEXT sent as the payload, unchecked
//   answer JSON    answers the oldest held agent request with JSON
//   hold N         opens N more connections that send nothing
//   stall N LENGTH BYTES
//                  opens N more connections, each sending the header of a
//                  request frame of LENGTH bytes and BYTES of it, no more
//   close          closes the connection and ends
// End of input ends the program once every reply is in.
//
// Standard output, one event a line (flushed at once):
//   reply N JSON           the reply to the N-th sent request (from 1)
//   failed N REASON        that request ended without a reply
//   request CASE JSON      the daemon sent an agent request
//   closed REASON          the connection ended
//   held N / stalled N     the N connections of a command are open
//   dropped REASON         the daemon ended one of those connections

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/Messages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tallowick;

namespace {

void emit(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

struct Peer {
    std::string socketPath;
    std::shared_ptr<Connection> connection;
    // The connections of "hold" and "stall", kept open until the end.
    std::vector<std::shared_ptr<Connection>> heldConnections;
    std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> stalledSockets;
    std::map<std::string, std::string> answers;
    std::deque<Reply> held;
    int sent = 0;
    int outstanding = 0;
    bool inputEnded = false;
    bool closed = false;
    asio::io_context* context = nullptr;

    void maybeFinish()
    {
        if ((inputEnded && outstanding == 0) || closed)
            context->stop();
    }

    void send(std::string payload)
    {
        const int number = ++sent;
        ++outstanding;
        connection->send(std::move(payload), [this, number](SendResult result) {
            --outstanding;
            if (result.reply)
                emit("reply " + std::to_string(number) + " " + *result.reply);
            else
                emit("failed " + std::to_string(number) + " " + result.error);
            maybeFinish();
        });
    }

    void onAgentRequest(const std::string& payload, Reply reply)
    {
        std::string caseName = "unreadable";
        try {
            caseName = std::string(XPCCodec::decode<AgentRequest>(payload).caseName());
        } catch (const std::exception&) {
        }
        emit("request " + caseName + " " + oneLine(payload));
        const auto scripted = answers.find(caseName);
        if (scripted != answers.end() && scripted->second == "hold") {
            held.push_back(std::move(reply));
            return;
        }
        if (scripted != answers.end()) {
            reply.send(scripted->second);
        } else if (caseName == "ping" || caseName == "dismiss") {
            reply.send(R"({"ok":{}})");
        } else if (caseName == "readiness") {
            reply.send(R"({"readiness":{"_0":{"ready":true}}})");
        } else {
            reply.send(R"({"error":{"message":"not scripted"}})");
        }
    }

    void hold(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto extra = Connection::connect(context->get_executor(), socketPath);
            ConnectionHandlers handlers;
            handlers.onClose = [](const std::string& reason) { emit("dropped " + reason); };
            extra->start(std::move(handlers));
            heldConnections.push_back(extra);
        }
        emit("held " + std::to_string(count));
    }

    void stall(int count, std::uint32_t length, std::size_t bytes)
    {
        auto start = std::make_shared<std::string>(encodeFrame(FrameKind::request, 1, ""));
        (*start)[0] = static_cast<char>(length >> 24);
        (*start)[1] = static_cast<char>(length >> 16);
        (*start)[2] = static_cast<char>(length >> 8);
        (*start)[3] = static_cast<char>(length);
        start->append(bytes, 'x');
        for (int i = 0; i < count; ++i) {
            auto socket = std::make_unique<asio::local::stream_protocol::socket>(*context);
            asio::error_code error;
            socket->connect(asio::local::stream_protocol::endpoint(socketPath), error);
            if (error) {
                emit("dropped " + error.message());
                continue;
            }
            // As much as the daemon takes, as it takes it: one that stops
            // reading holds the rest here.
            asio::async_write(*socket, asio::buffer(*start), [start](asio::error_code, std::size_t) {});
            socket->async_wait(asio::socket_base::wait_read,
                               [](asio::error_code) { emit("dropped stalled frame"); });
            stalledSockets.push_back(std::move(socket));
        }
        emit("stalled " + std::to_string(count));
    }

    void command(const std::string& line)
    {
        if (line.empty())
            return;
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "hold") {
            int count = 0;
            words >> count;
            hold(count);
            return;
        }
        if (verb == "stall") {
            int count = 0;
            std::uint32_t length = 0;
            std::size_t bytes = 0;
            words >> count >> length >> bytes;
            stall(count, length, bytes);
            return;
        }
        if (line == "close") {
            closed = true;
            connection->close();
            maybeFinish();
        } else if (line.rfind("raw ", 0) == 0) {
            send(line.substr(4));
        } else if (line.rfind("answer ", 0) == 0) {
            if (!held.empty()) {
                held.front().send(line.substr(7));
                held.pop_front();
            }
        } else {
            send(line);
        }
    }
};

[[noreturn]] void usage()
{
    std::cerr << "usage: tallowick-test-peer --socket PATH [--uid N] [--answer CASE=JSON|hold]...\n";
    std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    std::string socketPath;
    std::optional<unsigned> uid;
    Peer peer;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            usage();
        const std::string value = argv[++i];
        if (arg == "--socket") {
            socketPath = value;
        } else if (arg == "--uid") {
            uid = static_cast<unsigned>(std::stoul(value));
        } else if (arg == "--answer") {
            const auto equals = value.find('=');
            if (equals == std::string::npos)
                usage();
            peer.answers[value.substr(0, equals)] = value.substr(equals + 1);
        } else {
            usage();
        }
    }
    if (socketPath.empty())
        usage();
    if (uid) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0) {
            std::perror("tallowick-test-peer: cannot switch user");
            return 2;
        }
    }

    asio::io_context context;
    peer.context = &context;
    peer.socketPath = socketPath;
    peer.connection = Connection::connect(context.get_executor(), socketPath);
    ConnectionHandlers handlers;
    handlers.onRequest = [&peer](std::string payload, Reply reply) { peer.onAgentRequest(payload, std::move(reply)); };
    handlers.onClose = [&peer](const std::string& reason) {
        emit("closed " + reason);
        peer.closed = true;
        peer.maybeFinish();
    };
    peer.connection->setLostReplyPayload(agentLostReplyPayload());
    peer.connection->start(std::move(handlers));

    auto work = asio::make_work_guard(context);
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line))
            asio::post(context, [&peer, line] { peer.command(line); });
        asio::post(context, [&peer] {
            peer.inputEnded = true;
            peer.maybeFinish();
        });
    });
    input.detach();
    context.run();
    std::fflush(stdout);
    std::_Exit(0);
}
