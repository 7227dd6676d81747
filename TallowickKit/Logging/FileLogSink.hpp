#pragma once

#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallowick {

// Appends each event's line to a log file and rotates the file by size: when
// a write leaves it larger than maxBytes it becomes "<file>.1", the older
// "<file>.1".."<file>.<keep - 1>" move up one number, and a fresh empty file
// takes its place. A file exactly at the limit stays. The files are readable
// by their owner and, where the sink runs as root, by the group "adm", the
// system's readers of logs (the journal's rule), and by nobody else: a log
// names users, workflows and what scripts printed. A file an older version
// left readable by everyone is narrowed when it is first opened.
//
// Callers never wait for the disk: write() formats the line on the calling
// thread and hands it to the sink's own queue thread, which does all file
// work in submission order. Lines that pile up while the thread is busy are
// written together, which keeps a burst of logging cheap.
//
// What waits is bounded: while `queueBytes` of lines wait for a writer that
// is stalled (a hung disk), later lines are left out and counted, and once
// the writer takes what waits, a line of its own says how many. A caller
// never waits for room.
//
// No failure reaches a caller: a line that cannot be written is dropped, and
// the next write tries to open the file again.
class FileLogSink final : public LogSink {
public:
    static constexpr std::string_view queueLabel = "tallowick.filelog";
    // What the writer's buffers keep between bursts; room beyond it, taken
    // for a burst or a long line, is given back once written.
    static constexpr std::size_t keptBufferBytes = 64 * 1024;
    // Lines waiting for the writer, at most (a single longer line is taken
    // when nothing else waits). The writer holds one more such batch while
    // it writes it.
    static constexpr std::size_t defaultQueueBytes = 1024 * 1024;

    // Starts the queue; touches no file until the first write.
    FileLogSink(std::filesystem::path url, std::uint64_t maxBytes, int keep,
                std::size_t queueBytes = defaultQueueBytes);
    // Writes what is still queued, then stops the queue.
    ~FileLogSink() override;
    FileLogSink(const FileLogSink&) = delete;
    FileLogSink& operator=(const FileLogSink&) = delete;

    // Queues the event's formatted line and returns at once.
    void write(const LogEvent& event) override;

    // Returns when every line written before the call is in the file and the
    // file is synchronised to disk. Must not be called from the queue itself.
    void flush();

    // The name of older file n next to `url` ("tallowick.log.3").
    static std::filesystem::path olderFile(const std::filesystem::path& url, int n);

    // The most bytes of lines that ever waited for the writer at once.
    std::size_t peakQueuedBytes() const;

private:
    void runQueue();
    void writeLines(const std::string& bytes, const std::vector<std::uint32_t>& lengths);
    void writeLeftOut(std::uint64_t lines);
    void openIfNeeded();
    void rotate();

    const std::filesystem::path url;
    // Whether the older files' modes were narrowed (at the first open).
    bool narrowedOlder = false;
    const std::uint64_t maxBytes;
    const int keep;
    const std::size_t queueBytes;

    // Queue state, guarded by `mutex`.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable flushed;
    std::string pending;
    std::vector<std::uint32_t> pendingLengths;
    // Lines left out since the writer last took what waits: once one is,
    // every line is until then, so that the writer's line saying so stands
    // where they would have.
    std::uint64_t leftOut = 0;
    std::size_t peakPending = 0;
    std::uint64_t flushRequested = 0;
    std::uint64_t flushDone = 0;
    bool stopping = false;

    // Used only on the queue thread.
    UniqueFd handle;
    std::uint64_t fileSize = 0;

    std::thread queue;
};

}  // namespace tallowick
