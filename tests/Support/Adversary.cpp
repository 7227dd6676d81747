#include "Support/Adversary.hpp"

#include "Support/RawConnection.hpp"

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Logging/LogLevel.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

namespace tallowick::test {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kibibyte = 1024;
constexpr std::size_t mebibyte = 1024 * kibibyte;
// What one held connection may have waiting to go out (the daemon may read
// none of it): more is not added.
constexpr std::size_t mostOutgoing = 34 * mebibyte;

// The first member's name of a JSON object: the case of a message.
std::string caseOf(const std::string& payload)
{
    const std::size_t open = payload.find('"');
    const std::size_t close = open == std::string::npos ? open : payload.find('"', open + 1);
    if (close == std::string::npos || close - open > 32)
        return "unreadable";
    return payload.substr(open + 1, close - open - 1);
}

} // namespace

struct Adversary::Actor {
    Adversary& adversary;
    const AdversaryOptions& options;
    std::mt19937_64 random;
    Clock::time_point deadline;
    std::map<std::string, long> tally;
    // A block of random printable text that long texts repeat.
    std::string block;

    struct Held {
        RawConnection connection;
        unsigned uid = 0;
        bool agent = false;
        bool readShut = false;
        bool writeShut = false;
        std::uint64_t nextID = 1;
        // Bytes not sent yet: the rest of a frame, or more frames.
        std::string outgoing = {};
    };
    std::vector<Held> held;

    static std::mt19937_64 generator(std::uint64_t seed, int number)
    {
        std::seed_seq sequence{seed, static_cast<std::uint64_t>(number)};
        return std::mt19937_64(sequence);
    }

    Actor(Adversary& adversary, int number)
        : adversary(adversary),
          options(adversary.options_),
          random(generator(adversary.options_.seed, number)),
          deadline(Clock::now() + adversary.options_.length)
    {
        for (int i = 0; i < 4096; ++i)
            block += static_cast<char>(' ' + draw(95));
    }

    // MARK: Chances

    std::uint64_t draw(std::uint64_t bound) { return bound == 0 ? 0 : random() % bound; }
    bool chance(std::uint64_t perThousand) { return draw(1000) < perThousand; }
    template <typename T>
    const T& pick(const std::vector<T>& from)
    {
        return from[static_cast<std::size_t>(draw(from.size()))];
    }

    // A size: mostly small, some of a few kilobytes, a few large.
    std::size_t size()
    {
        if (draw(10000) < static_cast<std::uint64_t>(options.largePerTenThousand))
            return 256 * kibibyte + draw(options.largestPayload - 256 * kibibyte);
        const std::uint64_t kind = draw(100);
        if (kind < 70)
            return draw(200);
        if (kind < 92)
            return draw(16 * kibibyte);
        return draw(256 * kibibyte);
    }

    // Text of `bytes`: printable, now and then with what JSON must escape,
    // line breaks and letters of other scripts.
    std::string text(std::size_t bytes)
    {
        std::string out;
        out.reserve(bytes);
        const std::size_t offset = draw(block.size());
        while (out.size() < bytes)
            out.append(block, offset, std::min(block.size() - offset, bytes - out.size()));
        if (bytes > 8 && chance(200)) {
            const char* specials[] = {"\"", "\\", "\n", "\r", "\u00e9", "\u2603", "{{", "}}", "\t"};
            for (int i = 0; i < 4; ++i)
                out.replace(draw(bytes - 4), 1, specials[draw(std::size(specials))]);
        }
        return out;
    }

    unsigned someUser(bool inASession)
    {
        if (inASession)
            return pick(options.sessionUsers);
        if (!options.sessionlessUsers.empty() && chance(300))
            return pick(options.sessionlessUsers);
        return options.firstMadeUpUID + static_cast<unsigned>(draw(static_cast<std::uint64_t>(options.madeUpUsers)));
    }

    std::string workflowID()
    {
        if (options.workflowIDs.empty() || chance(200))
            return text(1 + draw(40));
        return pick(options.workflowIDs);
    }

    // MARK: Requests

    AgentHello hello()
    {
        AgentHello hello;
        hello.session = chance(900) ? SessionKind::aqua : SessionKind::loginwindow;
        hello.uid = static_cast<std::uint32_t>(draw(70000));
        hello.pid = static_cast<std::int32_t>(draw(1 << 20));
        if (chance(700))
            hello.user = text(draw(20));
        hello.notificationsAuthorized = chance(500);
        if (chance(300))
            hello.auditSession = text(draw(20));
        return hello;
    }

    SessionEvent sessionEvent()
    {
        switch (draw(5)) {
        case 0: return SessionEvent(SessionEvent::Login{});
        case 1: return SessionEvent(SessionEvent::Unlock{});
        case 2: return SessionEvent(SessionEvent::Wake{});
        case 3: return SessionEvent(SessionEvent::AppLaunched{text(size())});
        default: return SessionEvent(SessionEvent::SSID{chance(200) ? std::nullopt : std::optional(text(size()))});
        }
    }

    LogEvent logEvent()
    {
        LogEvent event;
        // Any date, the start of 2001 among them.
        event.date = Date{chance(300) ? 0.0 : static_cast<double>(draw(2000000000))};
        event.level = allLogLevels[draw(allLogLevels.size())];
        event.category = allLogCategories[draw(allLogCategories.size())];
        event.message = text(size());
        if (chance(200))
            event.workflowID = text(draw(64));
        if (chance(200))
            event.runID = text(draw(64));
        event.process = text(draw(32));
        return event;
    }

    Field field(int number)
    {
        const FieldType type = allFieldTypes[draw(allFieldTypes.size())];
        Field field("f" + std::to_string(number), type, LocalizedText(text(draw(40))));
        if (type == FieldType::dropdown || type == FieldType::radio)
            for (std::uint64_t i = 0, count = chance(50) ? draw(2000) : draw(20); i < count; ++i)
                field.options.emplace_back("o" + std::to_string(i));
        if (chance(200))
            field.regex = chance(500) ? "^[A-Z]{2}[0-9]{4}$" : "(a+)+$";
        field.required = chance(300);
        field.reportValue = chance(500);
        return field;
    }

    ShowRequest show()
    {
        Dialog dialog("adv-" + std::to_string(draw(1000)), LocalizedText(text(1 + draw(60))));
        const std::uint64_t style = draw(100);
        dialog.style = style < 85 ? DialogStyle::window : style < 95 ? DialogStyle::banner : DialogStyle::loginwindow;
        dialog.priority = chance(100) ? Priority::critical : Priority::normal;
        std::string message = text(size());
        std::map<std::string, std::string> environment;
        // Templates: a variable repeated, up to thousands of times.
        if (chance(400)) {
            const std::uint64_t times = chance(100) ? draw(5000) : draw(50);
            for (std::uint64_t i = 0; i < times; ++i)
                message += chance(900) ? "{{env.A}}" : "{{env.B}} {{user.name}}";
            environment["TALLOWICK_VAR_A"] = text(size());
            if (chance(300))
                environment["TALLOWICK_VAR_B"] = text(size());
        }
        if (chance(100))
            environment[text(draw(20))] = text(size());
        dialog.message = LocalizedText(message);
        for (int i = 0, count = static_cast<int>(chance(300) ? draw(60) : draw(4)); i < count; ++i)
            dialog.fields.push_back(field(i));
        for (int i = 0, count = static_cast<int>(draw(4)); i < count; ++i)
            dialog.buttons.emplace_back("b" + std::to_string(i), LocalizedText(text(1 + draw(20))),
                                        i == 0 ? DialogButtonRole::primary : DialogButtonRole::secondary);
        // Inline bytes written to a file when the dialog is prepared.
        if (chance(100)) {
            const std::string data = text(std::min<std::size_t>(size(), 4 * mebibyte));
            dialog.icon = MediaRef::inlineData(Bytes(data.begin(), data.end()), "png");
        }
        if (chance(100))
            dialog.timeoutSeconds = static_cast<std::int64_t>(1 + draw(3));
        return ShowRequest{dialog, chance(500), environment};
    }

    // A payload of some kind, and its name for the tally.
    std::pair<std::string, std::string> request()
    {
        const std::uint64_t kind = draw(100);
        auto encoded = [](auto c) { return XPCCodec::encode(DaemonRequest(std::move(c))); };
        if (kind < 8)
            return {"hello", encoded(DaemonRequest::Hello{hello()})};
        if (kind < 16)
            return {"sessionEvent", encoded(DaemonRequest::SessionEventReport{sessionEvent()})};
        if (kind < 26)
            return {"log", encoded(DaemonRequest::Log{logEvent()})};
        if (kind < 46)
            return {"show", encoded(DaemonRequest::Show{show()})};
        if (kind < 52)
            return {"result", encoded(DaemonRequest::Result{adversary.someRun(random())})};
        if (kind < 56)
            return {"trigger", encoded(DaemonRequest::Trigger{workflowID()})};
        if (kind < 64)
            return {"status", encoded(DaemonRequest::Status{chance(500) ? std::nullopt : std::optional(workflowID())})};
        if (kind < 66)
            return {"reset", encoded(DaemonRequest::Reset{workflowID()})};
        if (kind < 68)
            return {"complete", encoded(DaemonRequest::Complete{workflowID()})};
        if (kind < 70)
            return {"reload", encoded(DaemonRequest::Reload{})};
        if (kind < 73)
            return {"doctor", encoded(DaemonRequest::Doctor{})};
        if (kind < 88)
            return {"ping", encoded(DaemonRequest::Ping{})};
        return {"garbage", garbage()};
    }

    // Payloads that are not requests, or barely.
    std::string garbage()
    {
        switch (draw(10)) {
        case 0: return {};
        case 1: return text(size());
        case 2: return R"({"unknown":{}})";
        case 3: return R"({"ping":[]})";
        case 4: return std::string(1 + draw(100000), '[') ;
        case 5: return R"({"log":{"_0":{"date":1e999,"level":"error","category":"agent","message":"x","process":"p"}}})";
        case 6: {
            // Dense valid JSON: many small values.
            std::string values = R"({"status":{"workflowID":"w0","x":[)";
            for (std::size_t i = 0, n = size() / 2; i < n; ++i)
                values += i ? ",0" : "0";
            return values + "]}}";
        }
        case 7: return "\xff\xfe{\"ping\":{}}";
        case 8: return R"({"show":{"_0":{"dialog":{"Title":"x"},"wait":"yes","environment":[]}}})";
        default: return R"({"hello":{"_0":{"version":99,"session":"tty","uid":-1,"pid":1e30}}})";
        }
    }

    // MARK: Connections

    void open()
    {
        const bool agent = chance(250);
        const bool inASession = agent || chance(450);
        const unsigned uid = someUser(inASession);
        std::optional<RawConnection> connection = RawConnection::open(options.socket, uid);
        ++tally["connections"];
        if (!connection) {
            ++tally["connections failed"];
            return;
        }
        Held one{std::move(*connection), uid};
        if (agent) {
            AgentHello greeting = hello();
            greeting.session = SessionKind::aqua;
            appendFrame(one.outgoing, FrameKind::request, one.nextID++,
                        XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{greeting})));
            flush(one, 2s);
            // The answer, the daemon's questions meanwhile answered.
            const auto until = Clock::now() + 5s;
            while (Clock::now() < until && !one.connection.ended() && !one.agent) {
                const std::optional<Frame> frame = one.connection.readFrame(100ms);
                if (frame && frame->kind == FrameKind::request)
                    answer(one, *frame);
                else if (frame)
                    one.agent = caseOf(frame->payload) == "helloAck";
            }
            ++tally[one.agent ? "agents taken" : "agents refused"];
        }
        held.push_back(std::move(one));
    }

    // Sends what is waiting to go out, for at most `limit`.
    void flush(Held& one, std::chrono::milliseconds limit)
    {
        if (one.writeShut || one.outgoing.empty())
            return;
        const std::size_t sent = one.connection.send(one.outgoing, limit);
        one.outgoing.erase(0, sent);
    }

    // Answers a request of the daemon to an agent, at random.
    void answer(Held& one, const Frame& request)
    {
        const std::string kind = caseOf(request.payload);
        ++tally["agent requests." + kind];
        if (chance(100))
            return;  // never answered
        std::string reply;
        const std::uint64_t manner = draw(100);
        if (manner < 5) {
            reply = text(size());
        } else if (manner < 10) {
            reply = XPCCodec::encode(AgentResponse(AgentResponse::Error{text(draw(100))}));
        } else if (kind == "readiness") {
            reply = XPCCodec::encode(
                AgentResponse(AgentResponse::ReadinessAnswer{Readiness{chance(700), std::optional(text(draw(20)))}}));
        } else if (kind == "present") {
            RunResult result;
            result.runID = chance(900) ? "X" : text(draw(64));
            result.dialogID = text(draw(20));
            result.outcome = allRunOutcomes[draw(allRunOutcomes.size())];
            result.button = chance(700) ? std::optional<std::string>("b" + std::to_string(draw(4))) : std::nullopt;
            // Answers of a few kilobytes: what the daemon keeps of them stays
            // after the adversary has gone (AdversaryOptions).
            for (int i = 0, count = static_cast<int>(draw(6)); i < count; ++i)
                result.fields["f" + std::to_string(i)] = text(std::min(size(), options.largestAnswerField));
            if (chance(200))
                result.deferMinutes = static_cast<std::int64_t>(draw(100000)) - 10;
            reply = XPCCodec::encode(AgentResponse(AgentResponse::Result{result}));
        } else {
            reply = XPCCodec::encode(AgentResponse(AgentResponse::Ok{}));
        }
        if (one.outgoing.size() < mostOutgoing)
            appendFrame(one.outgoing, FrameKind::reply, request.id, reply);
        flush(one, 200ms);
    }

    // Reads what has come, answering the daemon's requests, for at most
    // `limit` (none: what is there now).
    void read(Held& one, std::chrono::milliseconds limit)
    {
        if (one.readShut)
            return;
        const auto until = Clock::now() + limit;
        do {
            const std::optional<Frame> frame = one.connection.readFrame(limit.count() ? 50ms : 0ms);
            if (!frame) {
                if (one.connection.ended() || limit.count() == 0)
                    return;
                continue;
            }
            if (frame->kind == FrameKind::request) {
                answer(one, *frame);
                continue;
            }
            const std::string kind = caseOf(frame->payload);
            ++tally["replies." + kind];
            if (kind == "queued") {
                try {
                    const auto reply = XPCCodec::decode<DaemonResponse>(frame->payload);
                    adversary.rememberRun(reply.as<DaemonResponse::Queued>()->runID);
                } catch (const std::exception&) {
                }
            }
        } while (Clock::now() < until);
    }

    void sendRequests(Held& one, int count)
    {
        for (int i = 0; i < count && one.outgoing.size() < mostOutgoing; ++i) {
            auto [kind, payload] = request();
            // An agent speaks as one, mostly.
            if (one.agent && chance(500)) {
                kind = chance(500) ? "log" : "sessionEvent";
                payload = kind == "log" ? XPCCodec::encode(DaemonRequest(DaemonRequest::Log{logEvent()}))
                                        : XPCCodec::encode(DaemonRequest(DaemonRequest::SessionEventReport{sessionEvent()}));
            }
            if (payload.size() > maxFramePayload)
                payload.resize(maxFramePayload);
            ++tally["requests." + kind];
            appendFrame(one.outgoing, FrameKind::request, one.nextID++, payload);
        }
    }

    // One thing done with a held connection; false when it is gone.
    bool step(Held& one)
    {
        const std::uint64_t what = draw(1000);
        if (what < 350) {
            sendRequests(one, 1);
            flush(one, std::chrono::milliseconds(draw(100)));
        } else if (what < 450) {
            // Many at once, read or not.
            sendRequests(one, static_cast<int>(2 + draw(40)));
            flush(one, std::chrono::milliseconds(draw(200)));
        } else if (what < 520) {
            // A frame sent in part; the rest maybe later, maybe never.
            sendRequests(one, 1);
            const std::size_t part = draw(one.outgoing.size());
            one.outgoing.resize(one.outgoing.size() - part + draw(part + 1));
            ++tally["partial frames"];
            flush(one, std::chrono::milliseconds(draw(50)));
        } else if (what < 600) {
            flush(one, std::chrono::milliseconds(draw(300)));
        } else if (what < 720) {
            read(one, 0ms);
        } else if (what < 800) {
            read(one, std::chrono::milliseconds(draw(1000)));
        } else if (what < 830) {
            one.connection.shutRead();
            one.readShut = true;
            ++tally["read sides shut"];
        } else if (what < 845) {
            flush(one, 100ms);
            one.connection.shutWrite();
            one.writeShut = true;
            ++tally["write sides shut"];
        } else if (what < 930) {
            ++tally["hang-ups"];
            return false;
        } else {
            // Bytes that are no frame: a length under the least, a kind
            // that does not exist.
            std::string bad = encodeFrame(FrameKind::request, one.nextID++, "{}");
            if (chance(500))
                bad[3] = 3;
            else
                bad[4] = 7;
            one.outgoing += bad;
            ++tally["broken frames"];
            flush(one, 50ms);
        }
        return !one.connection.ended();
    }

    void run()
    {
        while (Clock::now() < deadline && !adversary.stopping_) {
            if (held.empty() || (static_cast<int>(held.size()) < options.heldPerActor && chance(250))) {
                open();
            } else {
                const std::size_t which = draw(held.size());
                if (!step(held[which]) || (held[which].connection.ended() && held[which].outgoing.empty()))
                    held.erase(held.begin() + static_cast<long>(which));
                // A reconnect now and then: the same user again.
                else if (chance(20)) {
                    held.erase(held.begin() + static_cast<long>(which));
                    ++tally["reconnects"];
                    open();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(draw(5)));
        }
        held.clear();
        const std::lock_guard lock(adversary.mutex_);
        for (const auto& [what, n] : tally)
            adversary.tally_[what] += n;
    }
};

Adversary::Adversary(AdversaryOptions options) : options_(std::move(options))
{
    for (int i = 0; i < options_.actors; ++i)
        actors_.emplace_back([this, i] { Actor(*this, i).run(); });
}

Adversary::~Adversary()
{
    stop();
    join();
}

void Adversary::join()
{
    for (std::thread& actor : actors_)
        if (actor.joinable())
            actor.join();
}

void Adversary::stop()
{
    stopping_ = true;
}

std::map<std::string, long> Adversary::tally() const
{
    const std::lock_guard lock(mutex_);
    return tally_;
}

std::string Adversary::summary() const
{
    std::ostringstream out;
    out << "seed " << options_.seed << ", " << options_.actors << " actors, "
        << std::chrono::duration<double>(options_.length).count() << " s:";
    for (const auto& [what, n] : tally())
        out << " " << what << " " << n << ";";
    return out.str();
}

void Adversary::rememberRun(const std::string& runID)
{
    const std::lock_guard lock(mutex_);
    runs_.push_back(runID);
    if (runs_.size() > 100)
        runs_.erase(runs_.begin());
}

std::string Adversary::someRun(std::uint64_t pick) const
{
    const std::lock_guard lock(mutex_);
    if (runs_.empty() || pick % 5 == 0)
        return "00000000-0000-0000-0000-" + std::to_string(pick % 1000000000000);
    return runs_[pick % runs_.size()];
}

} // namespace tallowick::test
