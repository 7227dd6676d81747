#pragma once

// The threads of this process, as the kernel lists them: a test program
// waits at exit until those its tests started are gone (Support/TestMain.cpp).

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tallowick::test {

struct ProgramThread {
    pid_t id = 0;
    std::string name;
};

// Every thread of this process but the calling one.
std::vector<ProgramThread> otherThreads();

// Waits until no thread is left but the calling one and those named in
// `lasting`; gives the others still running when `guard` passes (a hang
// guard, not a delay).
std::vector<ProgramThread> waitForOtherThreadsToEnd(std::chrono::milliseconds guard,
                                                    const std::set<std::string>& lasting = {});

// "name (id), name (id)" for a message.
std::string describe(const std::vector<ProgramThread>& threads);

} // namespace tallowick::test
