/*
 * Lists this process's threads from the kernel's per-task directories, then polls that list until
 * only the caller and the threads with exempt names remain. Any threads left over are named for a
 * message.
 */
#include "Support/ProgramThreads.hpp"

#include "Support/Polling.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace tallowick::test {

std::vector<ProgramThread> otherThreads()
{
    std::vector<ProgramThread> threads;
    // gettid rather than getpid, so the calling thread is left out even when it is not the main
    // thread.
    const pid_t self = ::gettid();
    std::error_code error;
    // With the error_code overload, an unreadable task directory yields an empty list instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string id = entry.path().filename().string();
        pid_t tid = 0;
        if (std::from_chars(id.data(), id.data() + id.size(), tid).ec != std::errc() || tid == self)
            continue;
        // A thread that ends while it is listed leaves an empty name.
        std::string name;
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, name);
        threads.push_back({tid, name});
    }
    return threads;
}

std::vector<ProgramThread> waitForOtherThreadsToEnd(std::chrono::milliseconds guard,
                                                    const std::set<std::string>& lasting)
{
    std::vector<ProgramThread> left;
    waitUntil(
        [&] {
            left = otherThreads();
            // Exemption goes by kernel thread name, so every thread that shares a name in
            // `lasting` is ignored, however many there are.
            std::erase_if(left, [&](const ProgramThread& thread) { return lasting.contains(thread.name); });
            return left.empty();
        },
        guard);
    // After a timeout, `left` holds the last poll's list: the threads still seen at that moment.
    return left;
}

std::string describe(const std::vector<ProgramThread>& threads)
{
    std::string text;
    for (const ProgramThread& thread : threads) {
        if (!text.empty())
            text += ", ";
        text += thread.name + " (" + std::to_string(thread.id) + ")";
    }
    return text;
}

} // namespace tallowick::test
