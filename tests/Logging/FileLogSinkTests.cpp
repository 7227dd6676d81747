#include "TallowickKit/Logging/FileLogSink.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tallowick {
namespace {

namespace fs = std::filesystem;

class FileLogSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "filelog-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir = templ;
        // A strict creation mask shows that the sink sets the mode itself.
        oldMask = ::umask(077);
    }
    void TearDown() override
    {
        ::umask(oldMask);
        fs::remove_all(dir);
    }

    static std::string read(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static mode_t modeOf(const fs::path& file)
    {
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        return st.st_mode & 07777;
    }
    // An event whose line is exactly `line` + "\n" is hard to build, so tests
    // that count bytes measure the formatted line instead.
    static LogEvent event(const std::string& message)
    {
        return LogEvent{Date::fromUnixTime(1772352902.123), LogLevel::info, LogCategory::daemon, message,
                        std::nullopt, std::nullopt, "tallowickd"};
    }
    static std::string lineOf(const std::string& message) { return event(message).formatted() + "\n"; }

    // A pipe in place of the log file, which the sink writes to as it would
    // to a disk; holding one page, it stalls the writer until read. Opened
    // for reading and writing, so that the writer's open finds a reader and
    // a read waits for the writer's lines whenever it opens them.
    UniqueFd stallingPipe(const fs::path& url)
    {
        EXPECT_EQ(::mkfifo(url.c_str(), 0644), 0);
        UniqueFd pipe(::open(url.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(pipe);
        EXPECT_GT(::fcntl(pipe.get(), F_SETPIPE_SZ, 4096), 0);
        return pipe;
    }
    // However a test ends, the sink's end must not wait on a pipe nobody
    // reads: made after the sink, this grows the pipe to hold all that its
    // writer has left before the sink is destroyed.
    struct Unstall {
        int pipe;
        ~Unstall() { (void)::fcntl(pipe, F_SETPIPE_SZ, 1 << 20); }
    };

    fs::path dir;
    mode_t oldMask = 022;
};

// The log is root's and the log readers' (group adm) alone.
TEST_F(FileLogSinkTest, TheFirstWriteCreatesTheLogsFolderAndAFileOfRootAndAdm)
{
    const fs::path url = dir / "root" / "Logs" / "tallowick.log";
    FileLogSink sink(url, 10485760, 5);
    EXPECT_FALSE(fs::exists(url.parent_path())) << "creating the sink touches nothing";
    sink.write(event("first"));
    sink.flush();
    EXPECT_EQ(read(url), lineOf("first"));
    EXPECT_EQ(modeOf(url), 0640u);
    struct stat st {};
    const struct group* adm = ::getgrnam("adm");
    if (::geteuid() == 0 && adm && ::stat(url.c_str(), &st) == 0)
        EXPECT_EQ(st.st_gid, adm->gr_gid);
}

// An older version's files, readable by everyone, are narrowed too.
TEST_F(FileLogSinkTest, AnExistingFileIsAppendedToAndNarrowed)
{
    const fs::path url = dir / "tallowick.log";
    std::ofstream(url) << "earlier\n";
    std::ofstream(FileLogSink::olderFile(url, 2)) << "older\n";
    ::chmod(url.c_str(), 0644);
    ::chmod(FileLogSink::olderFile(url, 2).c_str(), 0644);
    FileLogSink sink(url, 10485760, 5);
    sink.write(event("later"));
    sink.flush();
    EXPECT_EQ(read(url), "earlier\n" + lineOf("later"));
    EXPECT_EQ(modeOf(url), 0640u);
    EXPECT_EQ(modeOf(FileLogSink::olderFile(url, 2)), 0640u);
}

// The line that passes the limit is the last line of the rotated file; a file
// exactly at the limit is kept.
TEST_F(FileLogSinkTest, RotatesRightAfterTheWriteThatPassesTheLimit)
{
    const fs::path url = dir / "tallowick.log";
    const std::string line = lineOf("0123456789");
    FileLogSink sink(url, line.size() * 3, 5);
    for (int i = 0; i < 3; ++i) {
        sink.write(event("0123456789"));
    }
    sink.flush();
    EXPECT_EQ(read(url), line + line + line);
    EXPECT_FALSE(fs::exists(FileLogSink::olderFile(url, 1)));

    sink.write(event("0123456789"));
    sink.write(event("next"));
    sink.flush();
    EXPECT_EQ(read(FileLogSink::olderFile(url, 1)), line + line + line + line);
    EXPECT_EQ(read(url), lineOf("next"));
    EXPECT_EQ(modeOf(url), 0640u);
    EXPECT_EQ(modeOf(FileLogSink::olderFile(url, 1)), 0640u);
}

TEST_F(FileLogSinkTest, SixRotationsKeepTheFiveNewestOlderFiles)
{
    const fs::path url = dir / "tallowick.log";
    // With a limit of 0 every write rotates.
    FileLogSink sink(url, 0, 5);
    for (int i = 1; i <= 7; ++i) {
        sink.write(event("line " + std::to_string(i)));
    }
    sink.flush();
    EXPECT_EQ(read(url), "");
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(read(FileLogSink::olderFile(url, n)), lineOf("line " + std::to_string(8 - n)));
        EXPECT_EQ(modeOf(FileLogSink::olderFile(url, n)), 0640u);
    }
    EXPECT_FALSE(fs::exists(FileLogSink::olderFile(url, 6)));
}

TEST_F(FileLogSinkTest, KeepingOneOrLessLeavesExactlyOneOlderFile)
{
    for (int keep : {1, 0, -3}) {
        SCOPED_TRACE(keep);
        const fs::path url = dir / ("keep" + std::to_string(keep + 10) + ".log");
        FileLogSink sink(url, 0, keep);
        sink.write(event("a"));
        sink.write(event("b"));
        sink.flush();
        EXPECT_EQ(read(FileLogSink::olderFile(url, 1)), lineOf("b"));
        EXPECT_FALSE(fs::exists(FileLogSink::olderFile(url, 2)));
    }
}

TEST_F(FileLogSinkTest, AFileAlreadyOverTheLimitRotatesAfterTheFirstWrite)
{
    const fs::path url = dir / "tallowick.log";
    std::ofstream(url) << std::string(200, 'x') << "\n";
    FileLogSink sink(url, 100, 5);
    sink.write(event("new"));
    sink.flush();
    EXPECT_EQ(read(FileLogSink::olderFile(url, 1)), std::string(200, 'x') + "\n" + lineOf("new"));
    EXPECT_EQ(read(url), "");
}

// The open handle outlives the file's name; the next rotation starts afresh.
TEST_F(FileLogSinkTest, ADeletedCurrentFileIsWrittenUntilTheNextRotation)
{
    const fs::path url = dir / "tallowick.log";
    const std::string line = lineOf("x");
    FileLogSink sink(url, line.size() * 3, 5);
    sink.write(event("x"));
    sink.flush();
    fs::remove(url);
    sink.write(event("x"));
    sink.flush();
    EXPECT_FALSE(fs::exists(url));
    sink.write(event("x"));
    sink.write(event("x"));  // passes the limit of the unlinked file
    sink.flush();
    EXPECT_TRUE(fs::exists(url));
    EXPECT_EQ(read(url), "");
    EXPECT_FALSE(fs::exists(FileLogSink::olderFile(url, 1)));
}

TEST_F(FileLogSinkTest, FlushWaitsForABurstFromSeveralThreadsInPerThreadOrder)
{
    const fs::path url = dir / "tallowick.log";
    FileLogSink sink(url, 1ull << 40, 5);
    constexpr int threads = 4;
    constexpr int perThread = 2500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                sink.write(event("t" + std::to_string(t) + " " + std::to_string(i)));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    sink.flush();

    std::ifstream in(url);
    std::string line;
    std::vector<int> next(threads, 0);
    int count = 0;
    while (std::getline(in, line)) {
        const auto at = line.rfind(" t");
        ASSERT_NE(at, std::string::npos) << line;
        int t = 0;
        int i = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + at, " t%d %d", &t, &i), 2) << line;
        EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, threads * perThread);
}

TEST_F(FileLogSinkTest, DestroyingTheSinkWritesWhatIsStillQueued)
{
    const fs::path url = dir / "tallowick.log";
    {
        FileLogSink sink(url, 1ull << 40, 5);
        for (int i = 0; i < 1000; ++i) {
            sink.write(event("queued"));
        }
    }
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        expected += lineOf("queued");
    }
    EXPECT_EQ(read(url), expected);
}

TEST_F(FileLogSinkTest, AnUnwritableLocationDropsLinesQuietly)
{
    std::ofstream(dir / "not-a-folder") << "x";
    const fs::path url = dir / "not-a-folder" / "tallowick.log";
    FileLogSink sink(url, 100, 5);
    sink.write(event("lost"));
    sink.flush();
    EXPECT_FALSE(fs::exists(url));

    // Once the location is usable, the next write opens the file.
    const fs::path later = dir / "later" / "tallowick.log";
    FileLogSink second(later, 100, 5);
    fs::create_directories(dir / "later");
    fs::permissions(dir / "later", fs::perms::none);
    second.write(event("lost too"));
    second.flush();
    fs::permissions(dir / "later", fs::perms::owner_all);
    second.write(event("kept"));
    second.flush();
    if (::geteuid() != 0) {  // root writes through any mode
        EXPECT_EQ(read(later), lineOf("kept"));
    }
}

// A writer stalled on its disk (here a pipe that nobody reads) holds up no
// caller: what waits for it stays within the queue's bound, the lines past
// it are left out and counted, and once the writer moves again, a line of
// its own says how many, where they would have stood.
TEST_F(FileLogSinkTest, AStalledWriterKeepsItsQueueWithinItsBound)
{
    const fs::path url = dir / "tallowick.log";
    const UniqueFd reader = stallingPipe(url);
    ASSERT_TRUE(reader);
    constexpr std::size_t bound = 64 * 1024;
    constexpr int lines = 4000;  // ten times what the bound, the writer and the pipe take
    const std::string message(150, 'm');
    FileLogSink sink(url, std::numeric_limits<std::uint64_t>::max(), 5, bound);
    const Unstall unstall{reader.get()};
    for (int i = 0; i < lines; ++i)
        sink.write(event(message + " " + std::to_string(i)));
    EXPECT_LE(sink.peakQueuedBytes(), bound);

    // The writer moves again. Each line comes in order, and each of the
    // writer's own lines stands for the lines left out right there: read
    // until every line written is accounted for.
    int next = 0;
    int leftOut = 0;
    std::string text;
    char buffer[65536];
    while (next < lines) {
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0) << std::strerror(errno);
        text.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
            const std::string line = text.substr(0, end);
            text.erase(0, end + 1);
            if (const auto at = line.rfind(message + " "); at != std::string::npos) {
                ASSERT_EQ(std::stoi(line.substr(at + message.size() + 1)), next) << "out of order or lost";
                ++next;
                continue;
            }
            const auto at = line.find(" ERROR  [daemon] ");
            ASSERT_NE(at, std::string::npos) << line;
            const std::string said = line.substr(line.find(' ', at + 17) + 1);
            const int count = std::stoi(said);
            EXPECT_EQ(said, std::to_string(count) +
                                " lines left out of this file: more than 64 KiB of lines waited to be written");
            next += count;
            leftOut += count;
        }
    }
    EXPECT_EQ(next, lines);
    EXPECT_GT(leftOut, 0);
    sink.flush();
    EXPECT_EQ(text, "") << "nothing more";
}

// Ten times a large burst (a configuration load that logs a few hundred
// findings) waits whole for a stalled writer.
TEST_F(FileLogSinkTest, ABurstTenTimesOverWaitsWholeForAStalledWriter)
{
    const fs::path url = dir / "tallowick.log";
    const UniqueFd reader = stallingPipe(url);
    ASSERT_TRUE(reader);
    constexpr int lines = 5000;
    const std::string finding = "[error] Workflow.patch-now.Stages[2]: DialogID 'later' is not a configured dialog";
    FileLogSink sink(url, std::numeric_limits<std::uint64_t>::max(), 5);
    const Unstall unstall{reader.get()};
    std::string expected;
    for (int i = 0; i < lines; ++i) {
        sink.write(event(finding + " " + std::to_string(i)));
        expected += lineOf(finding + " " + std::to_string(i));
    }
    EXPECT_LE(sink.peakQueuedBytes(), FileLogSink::defaultQueueBytes);
    std::string text;
    char buffer[65536];
    while (text.size() < expected.size()) {
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        ASSERT_GT(n, 0) << std::strerror(errno);
        text.append(buffer, static_cast<std::size_t>(n));
        ASSERT_EQ(expected.compare(0, text.size(), text), 0) << "a line lost or changed";
    }
    sink.flush();
}

TEST_F(FileLogSinkTest, ServesAsTheLoggersSink)
{
    const fs::path url = dir / "tallowick.log";
    auto sink = std::make_shared<FileLogSink>(url, 10485760, 5);
    Log log(nullptr, -1);
    log.addSink(sink);
    const LogEvent e = event("through the logger");
    log.record(e, false);
    sink->flush();
    EXPECT_EQ(read(url), e.formatted() + "\n");
}

}  // namespace
}  // namespace tallowick
