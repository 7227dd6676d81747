#include "TallowickKit/Logging/FileLogSink.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

namespace tallowick {

FileLogSink::FileLogSink(std::filesystem::path url, std::uint64_t maxBytes, int keep, std::size_t queueBytes)
    : url(std::move(url)), maxBytes(maxBytes), keep(keep), queueBytes(queueBytes)
{
    queue = std::thread([this] { runQueue(); });
}

FileLogSink::~FileLogSink()
{
    {
        std::lock_guard guard(mutex);
        stopping = true;
    }
    wake.notify_one();
    queue.join();
}

std::filesystem::path FileLogSink::olderFile(const std::filesystem::path& url, int n)
{
    std::filesystem::path older = url;
    older += "." + std::to_string(n);
    return older;
}

void FileLogSink::write(const LogEvent& event)
{
    // One buffer per thread keeps a burst of logging free of allocations.
    thread_local std::string line;
    line.clear();
    event.appendFormatted(line);
    line += '\n';
    bool wasIdle = false;
    {
        std::lock_guard guard(mutex);
        // The queue sleeps only while nothing is pending, so only the first
        // line of a burst needs to wake it.
        wasIdle = pendingLengths.empty();
        if (leftOut > 0 || (!wasIdle && pending.size() + line.size() > queueBytes)) {
            ++leftOut;
        } else {
            pending += line;
            pendingLengths.push_back(static_cast<std::uint32_t>(line.size()));
            peakPending = std::max(peakPending, pending.size());
        }
    }
    if (wasIdle) {
        wake.notify_one();
    }
    // A long line's room goes back after it.
    if (line.capacity() > keptBufferBytes) {
        std::string().swap(line);
    }
}

std::size_t FileLogSink::peakQueuedBytes() const
{
    std::lock_guard guard(mutex);
    return peakPending;
}

void FileLogSink::flush()
{
    if (std::this_thread::get_id() == queue.get_id()) {
        return;  // Waiting for ourselves would never end.
    }
    std::unique_lock lock(mutex);
    const std::uint64_t ticket = ++flushRequested;
    wake.notify_one();
    flushed.wait(lock, [&] { return flushDone >= ticket; });
}

void FileLogSink::runQueue()
{
    const std::string name(queueLabel.substr(0, 15));  // the kernel keeps 15 bytes
    pthread_setname_np(pthread_self(), name.c_str());

    std::string bytes;
    std::vector<std::uint32_t> lengths;
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return !pending.empty() || flushRequested > flushDone || stopping; });
        bytes.clear();
        lengths.clear();
        bytes.swap(pending);
        lengths.swap(pendingLengths);
        const std::uint64_t dropped = std::exchange(leftOut, 0);
        const std::uint64_t ticket = flushRequested;
        const bool stop = stopping;
        lock.unlock();

        if (!lengths.empty()) {
            writeLines(bytes, lengths);
        }
        if (dropped > 0) {
            writeLeftOut(dropped);
        }
        // What a burst needed goes back once it is written.
        if (bytes.capacity() > keptBufferBytes) {
            std::string().swap(bytes);
        }
        if (lengths.capacity() > keptBufferBytes / sizeof(std::uint32_t)) {
            std::vector<std::uint32_t>().swap(lengths);
        }
        if (ticket > flushDone && handle) {
            (void)::fsync(handle.get());  // a failed sync is not the caller's problem
        }

        lock.lock();
        if (ticket > flushDone) {
            flushDone = ticket;
            flushed.notify_all();
        }
        if (stop && pending.empty()) {
            return;
        }
    }
}

// Writes the queued lines in as few system calls as the rotation allows: a
// chunk ends with the first line that takes the file past the limit, exactly
// where writing line by line would have rotated.
void FileLogSink::writeLines(const std::string& bytes, const std::vector<std::uint32_t>& lengths)
{
    size_t offset = 0;
    size_t line = 0;
    while (line < lengths.size()) {
        openIfNeeded();
        if (!handle) {
            return;  // nowhere to write: these lines are lost
        }
        const size_t start = offset;
        std::uint64_t projected = fileSize;
        while (line < lengths.size()) {
            projected += lengths[line];
            offset += lengths[line];
            ++line;
            if (projected > maxBytes) {
                break;
            }
        }
        const char* data = bytes.data() + start;
        size_t left = offset - start;
        while (left > 0) {
            const ssize_t n = ::write(handle.get(), data, left);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;  // full disk or worse: the rest of this chunk is dropped
            }
            data += n;
            left -= static_cast<size_t>(n);
        }
        const off_t position = ::lseek(handle.get(), 0, SEEK_CUR);
        fileSize = position >= 0 ? static_cast<std::uint64_t>(position) : projected;
        if (fileSize > maxBytes) {
            rotate();
        }
    }
}

// Says, where they would have stood, how many lines the queue left out.
void FileLogSink::writeLeftOut(std::uint64_t lines)
{
    const LogEvent event{Date::fromTimePoint(std::chrono::system_clock::now()), LogLevel::error, LogCategory::daemon,
                         std::to_string(lines) + " lines left out of this file: more than " +
                             std::to_string(queueBytes / 1024) + " KiB of lines waited to be written",
                         std::nullopt, std::nullopt, currentProcessName()};
    std::string line = event.formatted();
    line += '\n';
    writeLines(line, {static_cast<std::uint32_t>(line.size())});
}

namespace {

constexpr mode_t logMode = 0640;

// The owner (root) writes, the group "adm" reads; the mode is set whatever
// the creation mask, and on a file made before too.
void restrictReaders(int fd)
{
    if (::geteuid() == 0) {
        if (const struct group* adm = ::getgrnam("adm")) {
            (void)::fchown(fd, static_cast<uid_t>(-1), adm->gr_gid);
        }
    }
    (void)::fchmod(fd, logMode);
}

}  // namespace

void FileLogSink::openIfNeeded()
{
    if (handle) {
        return;
    }
    std::error_code ignored;
    std::filesystem::create_directories(url.parent_path(), ignored);
    int fd = ::open(url.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, logMode);
    if (fd < 0 && errno == EEXIST) {
        fd = ::open(url.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) {
        return;
    }
    restrictReaders(fd);
    if (!narrowedOlder) {
        // The older files too, once: they keep the mode they were made with.
        narrowedOlder = true;
        for (int n = 1; n <= keep; ++n) {
            const int older = ::open(olderFile(url, n).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (older >= 0) {
                restrictReaders(older);
                ::close(older);
            }
        }
    }
    handle.reset(fd);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    fileSize = end >= 0 ? static_cast<std::uint64_t>(end) : 0;
}

void FileLogSink::rotate()
{
    handle.reset();
    for (int i = keep - 1; i >= 1; --i) {
        (void)::unlink(olderFile(url, i + 1).c_str());
        (void)::rename(olderFile(url, i).c_str(), olderFile(url, i + 1).c_str());
    }
    (void)::unlink(olderFile(url, 1).c_str());
    (void)::rename(url.c_str(), olderFile(url, 1).c_str());
    openIfNeeded();
}

}  // namespace tallowick
