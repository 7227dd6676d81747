#pragma once

// The engine in process for tests, on a manual clock and a fake machine:
// the timers the daemon lives by are driven by advance(), never slept
// through, and run() drives the loop until a coroutine ends. Agents are
// socket pairs whose requests the test answers by hand (HandAgent).

#include "tallowickd/Engine.hpp"

#include "Support/RecordingLog.hpp"
#include "Support/TempDirectory.hpp"

#include "TallowickKit/IPC/Connection.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Platform/BlockingWork.hpp"
#include "TallowickKit/Model/ValueJSON.hpp"
#include "TallowickKit/Model/ValuePlist.hpp"
#include "TallowickKit/System/UUID.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace tallowick::testing {

namespace fs = std::filesystem;

// Root, as a caller of the engine.
inline const Caller root{0, 1};

// A dialog read from its document form.
inline Dialog dialogFrom(const std::string& json)
{
    return readDialog(Reader(parseJSON(json)));
}

struct FakeMachine {
    std::optional<ConsoleUser> console = ConsoleUser{"alice", 1001, 1001};
    std::string bootID = "BOOT-1";
};

// The agent's end of a link: every request the daemon sends is kept with its
// reply slot until the test answers it, except pings, which a live agent
// answers at once; a hung one (hang()) keeps them unanswered too.
struct HandAgent {
    struct Pending {
        AgentRequest request;
        Reply reply;
    };
    std::shared_ptr<Connection> connection;
    std::shared_ptr<AgentLink> link;
    std::shared_ptr<std::deque<Pending>> pending = std::make_shared<std::deque<Pending>>();
    std::shared_ptr<bool> hung = std::make_shared<bool>(false);
    std::shared_ptr<bool> closed = std::make_shared<bool>(false);

    void hang() { *hung = true; }
    // Whether the connection ended (the daemon closed it).
    bool ended() const { return *closed; }

    void answer(const AgentResponse& response)
    {
        ASSERT_FALSE(pending->empty());
        pending->front().reply.send(XPCCodec::encode(response));
        pending->pop_front();
    }
    std::string nextCase() const { return pending->empty() ? "" : std::string(pending->front().request.caseName()); }
};

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
    {
        ::setenv("TALLOWICK_DEV", "1", 1);
        paths = Paths{folder.path() / "data", folder.path() / "data" / "ManagedPreferences", std::nullopt};
        paths.createDirectories();
        fs::create_directories(paths.managedPreferences);
        engine = Engine::create(context.get_executor(), paths, options());
    }
    // The fake machine, the manual clock and the recording log; a test that
    // needs other options makes its own engine from these.
    EngineOptions options()
    {
        EngineOptions options;
        options.platform.clock = &clock;
        options.platform.consoleUser = [machine = machine] { return machine->console; };
        options.platform.bootSessionUUID = [machine = machine] { return machine->bootID; };
        options.platform.sessionOfProcess = [](pid_t) { return std::optional<SeatSession>(); };
        options.platform.userName = [](std::uint32_t uid) { return std::optional<std::string>("user" + std::to_string(uid)); };
        options.log = &log.log();
        return options;
    }
    // Work the engine left on the blocking pool (a lookup for a pass that
    // nobody awaited, say) resumes on this loop: the loop runs until all of
    // it has come back and nothing is left to run, so that none of it is
    // posted to a loop already destroyed. The limit only stops a hang, and
    // work that hangs fails the test.
    ~EngineTest() override
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            context.restart();
            const bool idle = blockingWorkUnderWay() == 0 && context.poll() == 0;
            if (idle)
                break;
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "the engine's work did not end within 30 s (" << blockingWorkUnderWay()
                              << " on the blocking pool); log:\n"
                              << log.joined();
                break;
            }
            context.run_for(std::chrono::milliseconds(2));
        }
        ::unsetenv("TALLOWICK_DEV");
    }

    // Unanswered requests hold their connections; closing both ends ends
    // every wait before the loop goes away.
    void TearDown() override
    {
        for (const auto& [theirs, link] : links) {
            theirs->close();
            link->close();
        }
        if (!links.empty())
            settle();
    }

    // Runs the loop until `done` holds; pool work comes back in between.
    // The limit only guards against a hang: a loaded machine with the
    // sanitizers may take many times an idle one's time.
    bool drive(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            context.restart();
            context.run_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Lets whatever is under way go on for a moment.
    void settle() { drive([] { return false; }, std::chrono::milliseconds(150)); }
    // `limit` only guards against a hang.
    void run(asio::awaitable<void> work, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        auto finished = std::make_shared<bool>(false);
        asio::co_spawn(context, std::move(work), [finished](std::exception_ptr failure) {
            *finished = true;
            if (failure)
                std::rethrow_exception(failure);
        });
        ASSERT_TRUE(drive([&] { return *finished; }, limit)) << log.joined();
    }
    template <typename T>
    T run(asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::optional<T> answer;
        auto keep = [](asio::awaitable<T> work, std::optional<T>& answer) -> asio::awaitable<void> {
            answer.emplace(co_await std::move(work));
        };
        run(keep(std::move(work), answer), limit);
        if (!answer)
            throw std::runtime_error("no answer; log:\n" + log.joined());
        return std::move(*answer);
    }
    // Installs the document as the managed preferences and reloads.
    void configureDocument(const std::string& json)
    {
        folder.write("data/ManagedPreferences/com.copperfen.Tallowick.plist", toPlist(parseJSON(json), PlistFormat::xml));
        run(engine->reloadConfig("requested"));
    }
    std::string readFile(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A registered agent of the user (or the login window) whose requests
    // wait for the test's answers. The registration's pass may ask it
    // whether it is ready, so `awaitPass` false returns without waiting
    // for that pass (the test answers the question).
    // `presentedRuns`: what its hello says it still shows from before.
    std::unique_ptr<HandAgent> agent(std::uint32_t uid, SessionKind kind = SessionKind::aqua, bool awaitPass = true,
                                     std::vector<std::string> presentedRuns = {})
    {
        auto hand = std::make_unique<HandAgent>();
        asio::local::stream_protocol::socket mine(context), theirs(context);
        asio::local::connect_pair(mine, theirs);
        hand->connection = Connection::adopt(std::move(theirs), std::nullopt);
        hand->connection->start(ConnectionHandlers{
            [pending = hand->pending, hung = hand->hung](std::string payload, Reply reply) {
                AgentRequest request = XPCCodec::decode<AgentRequest>(payload);
                if (request.as<AgentRequest::Ping>() && !*hung) {
                    reply.send(XPCCodec::encode(AgentResponse(AgentResponse::Ok{})));
                    return;
                }
                pending->push_back({std::move(request), std::move(reply)});
            },
            [closed = hand->closed](const std::string&) { *closed = true; }, {}});
        AgentHello hello;
        hello.uid = uid;
        hello.session = kind;
        if (kind == SessionKind::aqua)
            hello.user = "user" + std::to_string(uid);
        hello.presentedRuns = std::move(presentedRuns);
        auto daemonEnd = Connection::adopt(std::move(mine), std::nullopt);
        daemonEnd->start(ConnectionHandlers{});
        hand->link = std::make_shared<AgentLink>(randomUUID(), daemonEnd, hello, clock.now());
        links.emplace_back(hand->connection, hand->link);
        if (awaitPass) {
            run(engine->registerAgent(hand->link, std::to_string(uid) + "-s"));
        } else {
            asio::co_spawn(context, engine->registerAgent(hand->link, std::to_string(uid) + "-s"), asio::detached);
            drive([&] { return engine->agents().count(hand->link->id()) > 0; });
        }
        return hand;
    }
    // Waits until the agent's next unanswered request is of the kind.
    bool waitFor(HandAgent& hand, const std::string& caseName)
    {
        const bool arrived = drive([&] { return hand.nextCase() == caseName; });
        if (!arrived)
            ADD_FAILURE() << "no " << caseName << " request; log:\n" << log.joined();
        return arrived;
    }
    // A presentation pass, as the tick starts one; it may wait for the
    // test's answer, so nobody waits for it.
    void pass()
    {
        asio::co_spawn(context, engine->pump(), asio::detached);
        settle();
    }
    void advance(double seconds)
    {
        clock.advance(seconds);
        settle();
    }
    std::size_t countLines(const std::string& fragment) const
    {
        std::size_t count = 0;
        for (const std::string& line : log.lines())
            count += line.find(fragment) != std::string::npos;
        return count;
    }

    ::tallowick::test::TempDirectory folder;
    Paths paths;
    ManualClock clock{Date{800000000}};
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    tallowick::testing::RecordingLog log;
    asio::io_context context;
    std::shared_ptr<Engine> engine;
    std::vector<std::pair<std::shared_ptr<Connection>, std::shared_ptr<AgentLink>>> links;
};

} // namespace tallowick::testing
