/*
 * Tests the logging layer: how a LogEvent becomes one formatted line or a unified-log text, the
 * exact raw names of categories and levels, and how Log routes each recorded event to a unified
 * log, to sinks in order, and optionally to an echo descriptor. Helpers pin TZ, build events at
 * one fixed instant, record what sinks and the unified log receive, and capture the echo through a
 * nonblocking pipe. The Log tests cover the minimum-level gate, relayed events, errno, concurrent
 * use, per-cause rate limits with a left-out count, and cutting peer text by characters.
 */
#include "TallowickKit/Logging/Log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallowick {
namespace {

// Sets TZ for one test and restores the previous zone afterwards.
class TimeZoneGuard {
public:
    // Saves the old TZ only if one was set, then calls tzset so that local-time conversions see
    // the new zone at once.
    explicit TimeZoneGuard(const char* zone)
    {
        if (const char* old = std::getenv("TZ")) {
            previous_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    // Unsets TZ when none was saved, so a run that started without TZ does not end with an empty
    // one.
    ~TimeZoneGuard()
    {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Empty optional means TZ was unset, which differs from TZ set to an empty string.
    std::optional<std::string> previous_;
};

// 2026-03-01T08:15:02.123Z
Date exampleDate()
{
    // The .123 fraction is what every expected line shows as its milliseconds.
    return Date::fromUnixTime(1772352902.123);
}

// Defaults give an info event with no workflow or run; category engine and process tallowickd are
// fixed, so only these four parts vary between cases.
LogEvent event(std::string message, std::optional<std::string> workflow = std::nullopt,
               std::optional<std::string> run = std::nullopt, LogLevel level = LogLevel::info)
{
    return LogEvent{exampleDate(), level, LogCategory::engine, std::move(message), std::move(workflow),
                    std::move(run), "tallowickd"};
}

// Locked because one Log may call its sinks from several threads, as in ManyThreadsMayLogAtOnce.
class RecordingSink final : public LogSink {
public:
    void write(const LogEvent& e) override
    {
        std::lock_guard guard(mutex);
        events.push_back(e);
    }
    // Returns a copy taken under the lock, so callers can inspect it while other threads keep
    // writing.
    std::vector<LogEvent> taken()
    {
        std::lock_guard guard(mutex);
        return events;
    }

private:
    std::mutex mutex;
    std::vector<LogEvent> events;
};

// Keeps the text and level handed to the unified log; tests compare texts against unifiedText()
// output.
class RecordingUnifiedLog final : public UnifiedLog {
public:
    void write(const LogEvent& e, const std::string& text) override
    {
        std::lock_guard guard(mutex);
        texts.push_back(text);
        levels.push_back(e.level);
    }
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<LogLevel> levels;
};

// A pipe whose write end stands in for standard error.
class EchoPipe {
public:
    // O_NONBLOCK lets drain stop on an empty pipe instead of blocking; O_CLOEXEC keeps the
    // descriptors out of child processes.
    EchoPipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        read_ = fds[0];
        write_ = fds[1];
    }
    ~EchoPipe()
    {
        ::close(read_);
        ::close(write_);
    }
    int writeEnd() const { return write_; }
    // Loops until read returns 0 or -1; on the nonblocking end an empty pipe gives -1 (EAGAIN), so
    // this returns whatever was echoed so far, or "" if nothing was.
    std::string drain()
    {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(read_, buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

private:
    int read_ = -1;
    int write_ = -1;
};

TEST(LogEvent, FormatsTheDocumentedExampleLine)
{
    // TST-1 is a POSIX zone one hour east of UTC, so 08:15:02 UTC prints as 09:15:02+01:00; the
    // run id is cut to its first 8 characters and INFO is padded to six before the separating
    // blank.
    TimeZoneGuard zone("TST-1");
    EXPECT_EQ(event("Queued", "patch-now", "0F3C9A7E-55D1-4C8B-9A0B-2D4E6F8A1B3C").formatted(),
              "2026-03-01T09:15:02.123+01:00 INFO   [engine] tallowickd wf=patch-now run=0F3C9A7E Queued");
}

TEST(LogEvent, FormatsEveryElementAsDocumented)
{
    struct Case {
        const char* what;
        const char* zone;
        LogEvent event;
        const char* line;
    };
    // TST+5:30 lies 5h30 west, so 08:15 becomes 02:45 with -05:30. The 11-character run id keeps 8
    // two-byte characters, not 8 bytes. CR, LF and CRLF each become one " ⏎ " mark, in identifiers
    // as in messages.
    const Case cases[] = {
        {"offset zero is the letter Z", "UTC0", event("m"), "2026-03-01T08:15:02.123Z INFO   [engine] tallowickd m"},
        {"negative offsets keep minutes", "TST+5:30", event("m"),
         "2026-03-01T02:45:02.123-05:30 INFO   [engine] tallowickd m"},
        {"debug pads to six", "UTC0", event("m", {}, {}, LogLevel::debug),
         "2026-03-01T08:15:02.123Z DEBUG  [engine] tallowickd m"},
        {"notice fills all six", "UTC0", event("m", {}, {}, LogLevel::notice),
         "2026-03-01T08:15:02.123Z NOTICE [engine] tallowickd m"},
        {"error pads to six", "UTC0", event("m", {}, {}, LogLevel::error),
         "2026-03-01T08:15:02.123Z ERROR  [engine] tallowickd m"},
        {"a short run id is shown whole", "UTC0", event("m", {}, "AB12C"),
         "2026-03-01T08:15:02.123Z INFO   [engine] tallowickd run=AB12C m"},
        {"the run id is cut by characters, not bytes", "UTC0", event("m", {}, "\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF\u00E9xyz"),
         "2026-03-01T08:15:02.123Z INFO   [engine] tallowickd run=\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF\u00E9 m"},
        {"line feeds become a mark", "UTC0", event("one\ntwo"),
         "2026-03-01T08:15:02.123Z INFO   [engine] tallowickd one \u23CE two"},
        {"carriage returns cannot start a forged line", "UTC0", event("one\rtwo"),
         "2026-03-01T08:15:02.123Z INFO   [engine] tallowickd one \u23CE two"},
        {"a CRLF pair is one break", "UTC0", event("one\r\ntwo"),
         "2026-03-01T08:15:02.123Z INFO   [engine] tallowickd one \u23CE two"},
        {"identifiers cannot forge lines either", "UTC0", event("m", "wf\nERROR", "r\r1"),
         "2026-03-01T08:15:02.123Z INFO   [engine] tallowickd wf=wf \u23CE ERROR run=r \u23CE 1 m"},
        {"an empty message leaves one trailing blank", "UTC0", event(""),
         "2026-03-01T08:15:02.123Z INFO   [engine] tallowickd "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built inside the loop, so each case's zone is restored before the next case sets its
        // own.
        TimeZoneGuard zone(c.zone);
        EXPECT_EQ(c.event.formatted(), c.line);
    }
}

TEST(LogEvent, MillisecondsDoNotSufferFromBinaryFractions)
{
    TimeZoneGuard zone("UTC0");
    LogEvent e = event("m");
    // .999 must not print as .998, and -0.5 must print as .500 of the previous second, so
    // milliseconds are counted toward the earlier time; the first 24 characters are exactly the
    // timestamp with its Z.
    e.date = Date::fromUnixTime(1772352902.999);
    EXPECT_EQ(e.formatted().substr(0, 24), "2026-03-01T08:15:02.999Z");
    e.date = Date::fromUnixTime(-0.5);
    EXPECT_EQ(e.formatted().substr(0, 24), "1969-12-31T23:59:59.500Z");
}

TEST(LogEvent, UnifiedTextKeepsLineBreaksAndLeavesOutAbsentParts)
{
    struct Case {
        const char* what;
        LogEvent event;
        const char* text;
    };
    // Unified text leaves out timestamp, level, category and process, omits absent parts without
    // stray blanks, still cuts the run id to 8 characters, and keeps line breaks unmarked.
    const Case cases[] = {
        {"message alone, no stray blank", event("Queued"), "Queued"},
        {"all three parts", event("Queued", "patch-now", "0F3C9A7E-55D1"), "wf=patch-now run=0F3C9A7E Queued"},
        {"run without workflow", event("x", {}, "abc"), "run=abc x"},
        {"line breaks stay", event("one\ntwo"), "one\ntwo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.event.unifiedText(), c.text);
    }
}

TEST(LogCategory, RawValuesAreTheCaseNamesMatchedExactly)
{
    // The order must match allLogCategories; the lookup is case-sensitive, so "Engine" and "" give
    // nullopt.
    const char* names[] = {"daemon", "agent", "cli", "engine", "trigger", "media", "xpc", "action", "config", "ui"};
    ASSERT_EQ(allLogCategories.size(), std::size(names));
    for (size_t i = 0; i < allLogCategories.size(); ++i) {
        EXPECT_EQ(rawValue(allLogCategories[i]), names[i]);
        EXPECT_EQ(logCategoryFromRawValue(names[i]), allLogCategories[i]);
    }
    EXPECT_EQ(logCategoryFromRawValue("Engine"), std::nullopt);
    EXPECT_EQ(logCategoryFromRawValue(""), std::nullopt);
}

TEST(LogLevel, OrdersAndNamesTheFourLevels)
{
    // Levels compare by severity: debug < info < notice < error.
    EXPECT_LT(LogLevel::debug, LogLevel::info);
    EXPECT_GT(LogLevel::notice, LogLevel::info);
    EXPECT_GT(LogLevel::error, LogLevel::notice);
    EXPECT_EQ(rawValue(LogLevel::notice), "notice");
    EXPECT_EQ(logLevelFromRawValue("notice"), LogLevel::notice);
    EXPECT_EQ(logLevelFromRawValue("Notice"), std::nullopt);
}

// The unified log keeps everything; the minimum level only gates the sinks
// and the echo.
TEST(Log, MinimumLevelGatesSinksAndEchoButNotTheUnifiedLog)
{
    TimeZoneGuard zone("UTC0");
    auto unified = std::make_shared<RecordingUnifiedLog>();
    auto sink = std::make_shared<RecordingSink>();
    EchoPipe echo;
    // The second argument is the descriptor the echo writes to; here it is the pipe's write end.
    Log log(unified, echo.writeEnd());
    log.addSink(sink);
    log.echoToStderr = true;
    log.setMinimumLevel(LogLevel::notice);
    EXPECT_EQ(log.minimumLevel(), LogLevel::notice);

    // An info event below the notice minimum still reaches the unified log (second argument true)
    // but neither the sink nor the echo.
    log.record(event("quiet"), true);
    EXPECT_EQ(unified->texts, std::vector<std::string>{"quiet"});
    EXPECT_TRUE(sink->taken().empty());
    EXPECT_EQ(echo.drain(), "");

    const LogEvent loud = event("loud\nline", {}, {}, LogLevel::notice);
    log.record(loud, true);
    EXPECT_EQ(unified->texts.back(), "loud\nline");
    ASSERT_EQ(sink->taken().size(), 1u);
    EXPECT_EQ(sink->taken()[0], loud);
    // The echo is the full formatted line plus one newline, while the unified log got the raw
    // two-line text.
    EXPECT_EQ(echo.drain(), loud.formatted() + "\n");
}

TEST(Log, RelayedEventsSkipTheUnifiedLogButStillObeyTheMinimumLevel)
{
    auto unified = std::make_shared<RecordingUnifiedLog>();
    auto sink = std::make_shared<RecordingSink>();
    // Descriptor -1 is never written here because echo stays off.
    Log log(unified, -1);
    log.addSink(sink);
    // false skips the unified log; the debug event below is dropped by the default minimum level
    // alone.
    log.record(event("relayed"), false);
    log.record(event("too low", {}, {}, LogLevel::debug), false);
    EXPECT_TRUE(unified->texts.empty());
    ASSERT_EQ(sink->taken().size(), 1u);
    EXPECT_EQ(sink->taken()[0].message, "relayed");
}

TEST(Log, EchoIsOffUntilTurnedOn)
{
    EchoPipe echo;
    Log log(std::make_shared<RecordingUnifiedLog>(), echo.writeEnd());
    log.record(event("hidden"), true);
    // A fresh Log does not echo until echoToStderr is set.
    EXPECT_EQ(echo.drain(), "");
    log.echoToStderr = true;
    log.record(event("shown"), true);
    EXPECT_NE(echo.drain().find("shown\n"), std::string::npos);
}

TEST(Log, SinksReceiveEventsInTheOrderTheyWereAdded)
{
    std::vector<int> order;
    std::mutex mutex;
    struct Ordered final : LogSink {
        Ordered(int id, std::vector<int>& order, std::mutex& mutex) : id(id), order(order), mutex(mutex) {}
        void write(const LogEvent&) override
        {
            std::lock_guard guard(mutex);
            order.push_back(id);
        }
        int id;
        std::vector<int>& order;
        std::mutex& mutex;
    };
    Log log(std::make_shared<RecordingUnifiedLog>(), -1);
    for (int id = 1; id <= 3; ++id) {
        log.addSink(std::make_shared<Ordered>(id, order, mutex));
    }
    // Sinks are called in the order addSink received them: 1, 2, 3.
    log.record(event("x"), false);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Log, AFailingSinkDoesNotStopTheOthersOrTheCaller)
{
    struct Throwing final : LogSink {
        void write(const LogEvent&) override { throw std::runtime_error("disk on fire"); }
    };
    auto sink = std::make_shared<RecordingSink>();
    Log log(std::make_shared<RecordingUnifiedLog>(), -1);
    log.addSink(std::make_shared<Throwing>());
    log.addSink(sink);
    // The exception from the first sink is contained in record, and the sink added after it still
    // gets the event.
    EXPECT_NO_THROW(log.record(event("x"), true));
    EXPECT_EQ(sink->taken().size(), 1u);
}

// Callers often log right after a failed call and then report errno.
TEST(Log, LoggingLeavesErrnoAlone)
{
    Log log(std::make_shared<RecordingUnifiedLog>(), -1);
    log.echoToStderr = true;  // writing to descriptor -1 fails with EBADF
    // ENOENT is set just before, so any change the failed echo write makes to errno would show.
    errno = ENOENT;
    log.log(LogLevel::error, LogCategory::daemon, "after a failure");
    EXPECT_EQ(errno, ENOENT);
}

TEST(Log, LogStampsTheCurrentTimeAndProcessName)
{
    auto sink = std::make_shared<RecordingSink>();
    Log log(std::make_shared<RecordingUnifiedLog>(), -1);
    log.addSink(sink);
    // before and after bracket the call, so the stamped date must fall between them; the process
    // name is expected to be test_Logging.
    const double before = Date::fromTimePoint(std::chrono::system_clock::now()).secondsSinceReference;
    log.log(LogLevel::info, LogCategory::cli, "hello", "wf", "run");
    const double after = Date::fromTimePoint(std::chrono::system_clock::now()).secondsSinceReference;
    ASSERT_EQ(sink->taken().size(), 1u);
    const LogEvent e = sink->taken()[0];
    EXPECT_GE(e.date.secondsSinceReference, before);
    EXPECT_LE(e.date.secondsSinceReference, after);
    EXPECT_EQ(e.process, "test_Logging");
    EXPECT_EQ(e.category, LogCategory::cli);
    EXPECT_EQ(e.workflowID, "wf");
    EXPECT_EQ(e.runID, "run");
}

TEST(Log, TheSharedLoggerServesTheFreeFunctions)
{
    // shared() returns one instance each time; the free functions log through it, and debug falls
    // below its default minimum, leaving three events.
    EXPECT_EQ(&Log::shared(), &Log::shared());
    auto sink = std::make_shared<RecordingSink>();
    Log::shared().addSink(sink);
    logDebug(LogCategory::ui, "below the default minimum");
    logInfo(LogCategory::ui, "info");
    logNotice(LogCategory::ui, "notice");
    logError(LogCategory::ui, "error", "wf-1");
    const auto events = sink->taken();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].level, LogLevel::info);
    EXPECT_EQ(events[1].level, LogLevel::notice);
    EXPECT_EQ(events[2].level, LogLevel::error);
    EXPECT_EQ(events[2].workflowID, "wf-1");
}

// Several threads log while another flips the echo and the minimum level;
// every event that passes reaches the sink once.
TEST(Log, ManyThreadsMayLogAtOnce)
{
    auto sink = std::make_shared<RecordingSink>();
    Log log(std::make_shared<RecordingUnifiedLog>(), -1);
    log.addSink(sink);
    std::vector<std::thread> threads;
    // Four threads of 500 error events give 2000; error passes both notice and info, so flipping
    // the minimum never drops one.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                log.log(LogLevel::error, LogCategory::engine, "m");
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
            log.echoToStderr = (i % 2) == 0;
            log.setMinimumLevel(i % 2 ? LogLevel::info : LogLevel::notice);
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(sink->taken().size(), 2000u);
}

// A line whose cause is past its rate reaches nothing, not even the unified
// log; the next one written says how many were left out.
TEST(Log, ALineLeftOutByItsRateReachesNoDestination)
{
    auto unified = std::make_shared<RecordingUnifiedLog>();
    auto sink = std::make_shared<RecordingSink>();
    Log log(unified, -1);
    log.addSink(sink);
    // Two lines at once, then one more each 60 seconds: of five calls at time 0, two are written
    // and three left out.
    log.setLineRate({.linesAtOnce = 2, .secondsPerLine = 60});
    const LogTopic topic{"test", LineKind::event};
    for (int i = 0; i < 5; ++i)
        log.logLimited(LineCause{topic, 1000, "users", 0}, LogLevel::info, LogCategory::xpc, "hello");
    EXPECT_EQ(unified->texts.size(), 2u);
    EXPECT_EQ(sink->taken().size(), 2u);
    // At 60 seconds one line has grown back; logLimited returns true and appends the count of the
    // three lines left out.
    EXPECT_TRUE(log.logLimited(LineCause{topic, 1000, "users", 60}, LogLevel::info, LogCategory::xpc, "hello"));
    EXPECT_EQ(unified->texts.back(), "hello (3 such lines left out before this one)");
    EXPECT_EQ(sink->taken().back().message, "hello (3 such lines left out before this one)");
}

}  // namespace
}  // namespace tallowick

namespace tallowick {
namespace {

// A text another user chooses keeps its first characters, whole ones
// however many bytes each takes, and says how many characters were left
// out; a text within the length is kept as it is.
TEST(Log, APeerTextIsCutByCharactersAndSaysHowManyWereLeftOut)
{
    // The cases assume longestPeerName is 256 characters: 300 two-byte characters keep 256 (512
    // bytes) and leave out 44; 257 four-byte characters keep 1024 bytes and leave out 1; 200
    // characters in 400 bytes stay whole.
    const std::string megabyte(1024 * 1024, 'i');
    std::string accented;
    for (int i = 0; i < 300; ++i)
        accented += "\u00E9";  // two bytes each
    std::string faces;
    for (int i = 0; i < 257; ++i)
        faces += "\U0001F600";  // four bytes each
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"short", "pin", "pin"},
        {"exactly the length", std::string(256, 'x'), std::string(256, 'x')},
        {"a megabyte", megabyte, std::string(256, 'i') + " \u2026 (" + std::to_string(megabyte.size() - 256) +
                                     " characters left out)"},
        {"two bytes a character", accented, accented.substr(0, 512) + " \u2026 (44 characters left out)"},
        {"four bytes a character, 1028 bytes", faces, faces.substr(0, 1024) + " \u2026 (1 characters left out)"},
        {"fewer characters than bytes", accented.substr(0, 400), accented.substr(0, 400)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cutPeerText(c.text, longestPeerName), c.expected);
    }
    // With the default limit a megabyte leaves out 1044480 characters, so longestPeerText is
    // 1048576 - 1044480 = 4096 characters kept before the suffix.
    EXPECT_EQ(cutPeerText(megabyte).size(), longestPeerText + std::string(" \u2026 (1044480 characters left out)").size());
}

}  // namespace
}  // namespace tallowick
