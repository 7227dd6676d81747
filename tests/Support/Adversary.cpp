#include "Support/Adversary.hpp"

#include "Support/AnsweringAgent.hpp"
#include "Support/RawConnection.hpp"
#include "Support/TimedExchanges.hpp"

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/DaemonMessages.hpp"
#include "TallowickKit/IPC/Frame.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"
#include "TallowickKit/Logging/LogLevel.hpp"

#include <algorithm>
#include <cstdio>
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
        // A dialog the daemon showed this agent, not answered yet while it
        // floods the daemon with requests: its question, and the floods
        // it sends before it answers.
        std::optional<Frame> owed = {};
        int floodsLeft = 0;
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

    // A connection of a user drawn at random, or of `as` (an agent of its,
    // when `asAgent`).
    void open(std::optional<unsigned> as = std::nullopt, bool asAgent = false)
    {
        const bool agent = as ? asAgent : chance(250);
        const bool inASession = agent || chance(450);
        const unsigned uid = as.value_or(someUser(inASession));
        std::optional<RawConnection> connection = RawConnection::open(options.socket, uid);
        ++tally["connections"];
        if (!connection) {
            ++tally["connections failed"];
            return;
        }
        Held one{std::move(*connection), uid};
        if (agent) {
            greet(one);
            ++tally[one.agent ? "agents taken" : "agents refused"];
        }
        held.push_back(std::move(one));
    }

    // Sends a hello and reads until it is answered, answering the daemon's
    // questions meanwhile.
    void greet(Held& one)
    {
        AgentHello greeting = hello();
        greeting.session = SessionKind::aqua;
        appendFrame(one.outgoing, FrameKind::request, one.nextID++,
                    XPCCodec::encode(DaemonRequest(DaemonRequest::Hello{greeting})));
        flush(one, 2s);
        one.agent = false;
        const auto until = Clock::now() + 5s;
        while (Clock::now() < until && !one.connection.ended() && !one.agent) {
            const std::optional<Frame> frame = one.connection.readFrame(100ms);
            if (frame && frame->kind == FrameKind::request)
                answer(one, *frame);
            else if (frame)
                one.agent = caseOf(frame->payload) == "helloAck";
        }
    }

    // An agent that registers again and again: on its own connection, and
    // on new ones of its user, each taking the lanes from the one before.
    void reregister(std::size_t which)
    {
        ++tally["agents re-registering"];
        for (int round = 0, rounds = 2 + static_cast<int>(draw(8)); round < rounds; ++round) {
            if (which >= held.size())
                return;
            if (chance(500)) {
                greet(held[which]);
                ++tally["hellos again"];
            } else {
                const unsigned uid = held[which].uid;
                held.erase(held.begin() + static_cast<long>(which));
                open(uid, true);
                which = held.size() - 1;
                ++tally["agents reconnected"];
            }
        }
    }

    // While its answer is owed, the agent sends frames it cannot pay for,
    // as fast as it can: its other connections first hold what its user
    // may hold among the agents (large frames begun and left), then
    // requests of about a kibibyte by the hundred, its replies unread.
    // The daemon answers them busy and reads past them, counting them as
    // requests under way, and reads no more once they are as many as it
    // takes: the answer waits behind them until the agent reads.
    void flood(Held& one)
    {
        ++tally["floods while an answer is owed"];
        for (Held& other : held) {
            if (&other == &one || !other.agent || other.uid != one.uid || other.writeShut || !other.outgoing.empty())
                continue;
            std::string begun = encodeFrame(FrameKind::request, other.nextID++, std::string(15 * mebibyte, 'h'));
            begun.resize(64 * kibibyte);
            other.outgoing = std::move(begun);
            flush(other, 200ms);
        }
        const std::string line = XPCCodec::encode(DaemonRequest(DaemonRequest::Log{LogEvent{
            Date{0}, LogLevel::info, LogCategory::agent, std::string(1000, 'f'), std::nullopt, std::nullopt, "p"}}));
        for (int i = 0, count = 100 + static_cast<int>(draw(400)); i < count; ++i)
            appendFrame(one.outgoing, FrameKind::request, one.nextID++, line);
        flush(one, std::chrono::milliseconds(100 + draw(400)));
    }

    // The answer an agent gives the daemon's question, at random: none, a
    // reply of any shape, or the expected one.
    std::optional<std::string> replyTo(const std::string& kind)
    {
        if (chance(100))
            return std::nullopt;  // never answered
        const std::uint64_t manner = draw(100);
        if (manner < 5)
            return text(size());
        if (manner < 10)
            return XPCCodec::encode(AgentResponse(AgentResponse::Error{text(draw(100))}));
        if (kind == "readiness")
            return XPCCodec::encode(
                AgentResponse(AgentResponse::ReadinessAnswer{Readiness{chance(700), std::optional(text(draw(20)))}}));
        if (kind != "present")
            return XPCCodec::encode(AgentResponse(AgentResponse::Ok{}));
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
        return XPCCodec::encode(AgentResponse(AgentResponse::Result{result}));
    }

    // Sends what is waiting to go out, for at most `limit`.
    void flush(Held& one, std::chrono::milliseconds limit)
    {
        if (one.writeShut || one.outgoing.empty())
            return;
        const std::size_t sent = one.connection.send(one.outgoing, limit);
        one.outgoing.erase(0, sent);
    }

    // Answers a request of the daemon to an agent, at random; now and then
    // a dialog shown is owed while the agent floods the daemon.
    void answer(Held& one, const Frame& request)
    {
        const std::string kind = caseOf(request.payload);
        ++tally["agent requests." + kind];
        if (kind == "present" && !one.owed && chance(300)) {
            one.owed = request;
            one.floodsLeft = 1 + static_cast<int>(draw(3));
            ++tally["answers owed"];
            return;
        }
        const std::optional<std::string> reply = replyTo(kind);
        if (reply && one.outgoing.size() < mostOutgoing)
            appendFrame(one.outgoing, FrameKind::reply, request.id, *reply);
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

    // The console user (the first in a session) fills its share with
    // dialogs waiting to be shown, and forms whose answers may take
    // megabytes: the console may then leave it while they wait.
    void fillShare(Held& one)
    {
        ++tally["shares filled"];
        auto encoded = [](ShowRequest show) { return XPCCodec::encode(DaemonRequest(DaemonRequest::Show{std::move(show)})); };
        for (int i = 0; i < 3; ++i) {
            Dialog large("adv-large", LocalizedText("Large"));
            large.message = LocalizedText(text(4 * mebibyte));
            appendFrame(one.outgoing, FrameKind::request, one.nextID++, encoded(ShowRequest{large, false, {}}));
        }
        for (int i = 0; i < 4; ++i) {
            Dialog form("adv-form", LocalizedText("Form"));
            for (int n = 0; n < 3; ++n)
                form.fields.push_back(Field("area" + std::to_string(n), FieldType::textarea, LocalizedText("Notes")));
            appendFrame(one.outgoing, FrameKind::request, one.nextID++, encoded(ShowRequest{form, chance(300), {}}));
        }
        flush(one, 500ms);
    }

    // One thing done with held connection `which`; false when it is gone.
    bool step(std::size_t which)
    {
        Held& one = held[which];
        if (one.agent && one.owed) {
            if (one.floodsLeft-- > 0) {
                flood(one);
            } else {
                // Answered at last, or never.
                const std::optional<std::string> reply = replyTo("present");
                if (reply && chance(800))
                    appendFrame(one.outgoing, FrameKind::reply, one.owed->id, *reply);
                one.owed.reset();
                flush(one, 200ms);
            }
            return !one.connection.ended();
        }
        if (one.agent && chance(15)) {
            reregister(which);
            return true;
        }
        if (!one.agent && one.uid == options.sessionUsers.front() && chance(5)) {
            fillShare(one);
            return !one.connection.ended();
        }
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
                if (!step(which) || (which < held.size() && held[which].connection.ended() &&
                                     held[which].outgoing.empty()))
                    held.erase(held.begin() + static_cast<long>(std::min(which, held.size() - 1)));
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

// MARK: The witness

namespace tallowick::test {

namespace {

// A witness dialog says what its answer takes: "witness-<area bytes>-<fields>".
constexpr std::string_view witnessPrefix = "witness-";

struct AnswerShape {
    std::size_t areaBytes = 0;
    int fields = 0;
};

std::optional<AnswerShape> witnessShape(const std::string& dialogID)
{
    if (dialogID.rfind(witnessPrefix, 0) != 0)
        return std::nullopt;
    AnswerShape shape;
    if (std::sscanf(dialogID.c_str() + witnessPrefix.size(), "%zu-%d", &shape.areaBytes, &shape.fields) != 2)
        return std::nullopt;
    return shape;
}

// Who answered which run: every value of an answer is this, and a text
// area's is padded to the size its dialog asks for, with what JSON escapes.
std::string answerToken(unsigned uid, const std::string& runID)
{
    return "u" + std::to_string(uid) + " r" + runID;
}

std::string paddedAnswer(const std::string& token, std::size_t bytes)
{
    static const std::string filler = "Deja vu, \"quoted\"\tand tabbed\\ ";
    std::string value = token + " ";
    value.reserve(bytes);
    while (value.size() < bytes)
        value.append(filler, 0, std::min(filler.size(), bytes - value.size()));
    return value;
}

} // namespace

struct Witness::Shown {
    unsigned caller = 0;
    bool wait = false;
    AnswerShape shape;
    std::string runID;
    // What came back to the caller: the answer, a refusal, or why nothing.
    std::optional<RunResult> result;
    std::optional<std::string> refusal;
    // A refusal the daemon owed: a bound it names, or the console user it
    // needed gone, or another's, while the witness switched meanwhile.
    bool owed = false;
    std::string trouble;
    std::thread waiter;  // a waiting show's connection
};

struct Witness::Person {
    unsigned uid = 0;
    std::unique_ptr<AnsweringAgent> agent;
};

Witness::Witness(WitnessOptions options) : options_(std::move(options)), random_(options_.seed * 7919 + 17)
{
    for (const unsigned uid : options_.users) {
        auto person = std::make_unique<Person>();
        person->uid = uid;
        auto draws = std::make_shared<std::mt19937_64>(options_.seed * 1000003 + uid);
        person->agent = std::make_unique<AnsweringAgent>(
            options_.socket, uid,
            [this, uid, draws](const PresentRequest& present) { return answer(uid, present, (*draws)()); });
        if (!person->agent->waitUntilAcknowledged(20s))
            fault("the agent of witness uid " + std::to_string(uid) + " was not taken: " + person->agent->trouble());
        people_.push_back(std::move(person));
    }
    thread_ = std::thread([this] { run(); });
}

Witness::~Witness()
{
    stopping_ = true;
    abandoned_ = true;
    if (thread_.joinable())
        thread_.join();
    for (const auto& shown : shown_)
        if (shown->waiter.joinable())
            shown->waiter.join();
    people_.clear();
}

std::uint64_t Witness::next()
{
    const std::lock_guard lock(mutex_);
    // splitmix64: a seed makes the same choices again.
    std::uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void Witness::fault(std::string what)
{
    const std::lock_guard lock(mutex_);
    faults_.push_back(std::move(what));
}

std::optional<RunResult> Witness::answer(unsigned uid, const PresentRequest& present, std::uint64_t draw)
{
    const std::string& runID = present.run.id;
    const std::optional<AnswerShape> shape = witnessShape(present.run.dialog.id);
    {
        const std::lock_guard lock(mutex_);
        presentedTo_[runID].push_back(uid);
        ++tally_["presented"];
        // A person away from the screen: the dialog stays until it comes
        // back, after a switch of console user.
        if (shape && silences_[runID] == 0 && draw % 6 == 0) {
            ++silences_[runID];
            ++tally_["left unanswered"];
            return std::nullopt;
        }
    }
    if (!shape)
        return AnsweringAgent::dismissing()(present);
    if (draw % 4 == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds((draw >> 8) % 1500));
        const std::lock_guard lock(mutex_);
        ++tally_["answered slowly"];
    }
    RunResult result;
    result.runID = runID;
    result.dialogID = present.run.dialog.id;
    result.outcome = RunOutcome::button;
    result.button = "ok";
    const std::string mine = answerToken(uid, runID);
    result.fields["area"] = paddedAnswer(mine, shape->areaBytes);
    for (int i = 0; i < shape->fields; ++i)
        result.fields["f" + std::to_string(i)] = mine;
    const std::lock_guard lock(mutex_);
    ++tally_["answered"];
    return result;
}

void Witness::switchConsole(unsigned uid)
{
    if (!options_.putAtConsole)
        return;
    // Not while an exchange that needs the console user is under way.
    const std::lock_guard holding(switching_);
    options_.putAtConsole(uid);
    console_ = uid;
    ++switches_;
    const std::lock_guard lock(mutex_);
    ++tally_["console switches"];
}

void Witness::run()
{
    int shown = 0;
    while (!stopping_) {
        const std::uint64_t draw = next();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300 + draw % 1500);
        while (!stopping_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        if (stopping_)
            break;
        if ((draw >> 12) % 3 == 0) {
            std::vector<unsigned> everyone = options_.users;
            everyone.insert(everyone.end(), options_.otherConsoleUsers.begin(), options_.otherConsoleUsers.end());
            if (!everyone.empty())
                switchConsole(everyone[(draw >> 20) % everyone.size()]);
        }
        if (shown < options_.dialogs) {
            show();
            ++shown;
        }
    }
}

void Witness::show()
{
    auto shown = std::make_shared<Shown>();
    // The console stays as it is while the caller is chosen and, for a
    // show not waited for, until the daemon has answered it.
    std::unique_lock holding(switching_);
    const std::uint64_t switchesBefore = switches_;
    const std::uint64_t draw = next();
    // A user shows dialogs only from the console (any other is refused);
    // they may wait for it to come back.
    std::vector<unsigned> callers = {0};
    if (std::find(options_.users.begin(), options_.users.end(), console_.load()) != options_.users.end())
        callers.push_back(console_);
    shown->caller = callers[draw % callers.size()];
    shown->wait = (draw >> 8) % 2 == 0;
    const std::size_t large = 256 * kibibyte;
    // Root's and users' alike: a user's answer is read and kept in the room
    // charged to that user before its dialog is shown, however full the
    // adversary keeps the pool of users in a session.
    switch ((draw >> 16) % 3) {
    case 0:
        shown->shape = {large + (draw >> 24) % (std::max(options_.largestAnswer, large) - large + 1), 2};
        break;
    case 1:
        shown->shape = {64, options_.fieldsOfAForm};
        break;
    default:
        shown->shape = {16 + (draw >> 24) % 2000, 3};
        break;
    }
    Dialog dialog(std::string(witnessPrefix) + std::to_string(shown->shape.areaBytes) + "-" +
                      std::to_string(shown->shape.fields),
                  LocalizedText("From the witness"));
    dialog.fields.push_back(Field("area", FieldType::textarea, LocalizedText("Notes")));
    for (int i = 0; i < shown->shape.fields; ++i)
        dialog.fields.push_back(Field("f" + std::to_string(i), FieldType::text, LocalizedText("Field " + std::to_string(i))));
    dialog.buttons.emplace_back("ok", LocalizedText("OK"), DialogButtonRole::primary);
    const std::string payload = XPCCodec::encode(DaemonRequest(DaemonRequest::Show{ShowRequest{dialog, shown->wait, {}}}));
    {
        const std::lock_guard lock(mutex_);
        ++tally_[shown->caller == 0 ? "shown by root" : "shown by users"];
        shown_.push_back(shown);
    }
    auto record = [this, shown, switchesBefore](const std::optional<DaemonResponse>& reply,
                                                const std::string& whyNone) {
        const std::lock_guard lock(mutex_);
        if (!reply) {
            shown->trouble = whyNone;
        } else if (const auto* queued = reply->as<DaemonResponse::Queued>()) {
            shown->runID = queued->runID;
        } else if (const auto* result = reply->as<DaemonResponse::Result>()) {
            shown->runID = result->result.runID, shown->result = result->result;
        } else if (const auto* error = reply->as<DaemonResponse::Error>()) {
            shown->refusal = error->message;
            const bool bound = error->message.find("as many as it may") != std::string::npos;
            const bool console = error->message == "No user is logged in" ||
                                 error->message.starts_with("Only root may show dialogs on another user's screen");
            shown->owed = bound || (console && switches_ != switchesBefore);
        } else {
            shown->trouble = "an unexpected reply: " + XPCCodec::encode(*reply);
        }
    };
    if (!shown->wait) {
        const Exchange queued = exchangeAs(shown->caller, options_.socket.string(), payload, 20s);
        record(decodedReply(queued), "no reply to a show not waited for: " + queued.reply);
        return;
    }
    holding.unlock();
    // Waited for on a connection of its own, for as long as the witness runs.
    shown->waiter = std::thread([this, shown, payload, record] {
        std::optional<RawConnection> connection = RawConnection::open(options_.socket, shown->caller);
        if (!connection)
            return record(std::nullopt, "could not connect");
        const std::uint64_t id = connection->sendRequest(payload, 20s);
        std::optional<DaemonResponse> reply;
        while (!reply && !connection->ended() && !abandoned_)
            reply = connection->response(id, 200ms);
        record(reply, connection->ended() ? "its connection ended without an answer" : "no answer came");
    });
}

bool Witness::allBack(unsigned caller)
{
    std::vector<std::shared_ptr<Shown>> asking;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& shown : shown_) {
            if (shown->caller != caller || shown->refusal || shown->result || !shown->trouble.empty())
                continue;
            if (shown->wait || shown->runID.empty())
                return false;
            asking.push_back(shown);
        }
    }
    bool back = true;
    for (const auto& shown : asking) {
        const std::string request = XPCCodec::encode(DaemonRequest(DaemonRequest::Result{shown->runID}));
        const std::optional<DaemonResponse> reply = decodedReply(exchangeAs(caller, options_.socket.string(), request, 20s));
        const std::lock_guard lock(mutex_);
        if (const auto* result = reply ? reply->as<DaemonResponse::Result>() : nullptr)
            shown->result = result->result;
        else if (const auto* error = reply ? reply->as<DaemonResponse::Error>() : nullptr)
            shown->trouble = "its result could not be read: " + error->message;
        else
            back = false;
    }
    return back;
}

void Witness::finish(std::chrono::milliseconds limit, unsigned finalConsoleUser)
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto waitBack = [&](unsigned caller) {
        while (!allBack(caller) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
    };
    // Away and back takes what a silent agent holds back to the queue.
    if (!options_.otherConsoleUsers.empty())
        switchConsole(options_.otherConsoleUsers.front());
    for (const unsigned uid : options_.users) {
        switchConsole(uid);
        waitBack(uid);
        waitBack(0);
    }
    switchConsole(finalConsoleUser);
    abandoned_ = true;
    for (const auto& shown : shown_)
        if (shown->waiter.joinable())
            shown->waiter.join();
    for (const auto& shown : shown_)
        check(*shown);
    // Its people leave: their agents hold nothing more.
    for (const auto& person : people_)
        person->agent->close();
}

void Witness::check(Shown& shown)
{
    const std::string who = shown.caller == 0 ? std::string("root") : "uid " + std::to_string(shown.caller);
    const std::string what = who + "'s " + (shown.wait ? "waiting" : "unwaited") + " show " +
                             (shown.runID.empty() ? std::string("(no run)") : shown.runID) + " (a text area of " +
                             std::to_string(shown.shape.areaBytes) + " bytes, " + std::to_string(shown.shape.fields) +
                             " fields)";
    if (shown.refusal) {
        if (shown.caller == 0 && !shown.owed)
            fault(what + " was refused: " + *shown.refusal);
        const std::lock_guard lock(mutex_);
        ++tally_[shown.owed ? "refusals owed" : "refused"];
        return;
    }
    if (!shown.result) {
        fault(what + ": its answer never reached its caller" + (shown.trouble.empty() ? "" : ": " + shown.trouble));
        return;
    }
    std::vector<unsigned> presented;
    {
        const std::lock_guard lock(mutex_);
        presented = presentedTo_[shown.runID];
    }
    const auto area = shown.result->fields.find("area");
    if (shown.caller != 0) {
        for (const unsigned uid : presented)
            if (uid != shown.caller)
                fault(what + " was shown to uid " + std::to_string(uid));
        const std::string mine = answerToken(shown.caller, shown.runID);
        if (area == shown.result->fields.end() || area->second != paddedAnswer(mine, shown.shape.areaBytes))
            fault(what + ": the caller read " +
                  (area == shown.result->fields.end()
                       ? "no answer (" + shown.result->message.value_or("no message") + ")"
                       : "an answer of " + std::to_string(area->second.size()) + " bytes beginning \"" +
                             area->second.substr(0, 60) + "\""));
        for (int i = 0; i < shown.shape.fields; ++i) {
            const auto value = shown.result->fields.find("f" + std::to_string(i));
            if (value == shown.result->fields.end() || value->second != mine) {
                fault(what + ": field f" + std::to_string(i) + " did not come back as given");
                break;
            }
        }
        // Nobody else reads it.
        for (const unsigned other : options_.users) {
            if (other == shown.caller)
                continue;
            const std::string request = XPCCodec::encode(DaemonRequest(DaemonRequest::Result{shown.runID}));
            const std::optional<DaemonResponse> reply =
                decodedReply(exchangeAs(other, options_.socket.string(), request, 20s));
            const auto* error = reply ? reply->as<DaemonResponse::Error>() : nullptr;
            if (!error || error->code != 20)
                fault(what + ": uid " + std::to_string(other) + " asked for its result and got " +
                      (reply ? XPCCodec::encode(*reply).substr(0, 200) : std::string("no reply")));
        }
        return;
    }
    // Root's: answered by whoever was at the console; a witness's answer
    // comes back whole, and names this run.
    if (area == shown.result->fields.end())
        return;
    const std::string& value = area->second;
    bool whole = false;
    for (const unsigned uid : options_.users)
        whole = whole || value == paddedAnswer(answerToken(uid, shown.runID), shown.shape.areaBytes);
    if (!whole)
        fault(what + ": root read an answer of " + std::to_string(value.size()) + " bytes beginning \"" +
              value.substr(0, 60) + "\", not one given to it");
}

std::vector<std::string> Witness::faults() const
{
    const std::lock_guard lock(mutex_);
    return faults_;
}

std::string Witness::summary() const
{
    const std::lock_guard lock(mutex_);
    std::ostringstream out;
    out << "witness:";
    for (const auto& [what, n] : tally_)
        out << " " << what << " " << n << ";";
    return out.str();
}

std::size_t Witness::keptAtMost() const
{
    const std::lock_guard lock(mutex_);
    std::size_t bytes = 0;
    for (const auto& shown : shown_)
        bytes += 2 * (shown->shape.areaBytes + static_cast<std::size_t>(shown->shape.fields) * 160) + 4 * kibibyte;
    return bytes;
}

} // namespace tallowick::test
