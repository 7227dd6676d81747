// How a test program ends: the threads of the process are listed by name,
// and at exit the program waits for a thread still ending before the leak
// check stops the threads to scan them (tests/Support/TestMain.cpp).

#include "Support/ChildProcess.hpp"
#include "Support/Polling.hpp"
#include "Support/ProgramThreads.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace tallowick::test {
namespace {

using namespace std::chrono_literals;

bool listed(const std::vector<ProgramThread>& threads, const std::string& name)
{
    return std::any_of(threads.begin(), threads.end(), [&](const ProgramThread& thread) { return thread.name == name; });
}

// A thread named `name` that runs until `release` is set.
std::thread namedThread(const std::string& name, std::shared_future<void> release)
{
    std::promise<void> named;
    std::future<void> ready = named.get_future();
    std::thread thread([name, release, &named] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        named.set_value();
        release.wait();
    });
    ready.wait();
    return thread;
}

TEST(TestProgramThreads, OtherThreadsAreListedByNameUntilTheyEnd)
{
    std::promise<void> end;
    std::thread thread = namedThread("listed-thread", end.get_future().share());
    const std::vector<ProgramThread> running = otherThreads();
    EXPECT_TRUE(listed(running, "listed-thread")) << describe(running);
    EXPECT_FALSE(std::any_of(running.begin(), running.end(),
                             [](const ProgramThread& thread) { return thread.id == ::gettid(); }))
        << "the calling thread is not another thread";

    end.set_value();
    thread.join();
    EXPECT_TRUE(waitUntil([] { return !listed(otherThreads(), "listed-thread"); }));
}

TEST(TestProgramThreads, AThreadThatDoesNotEndIsNamedWhenTheGuardPasses)
{
    std::promise<void> end;
    std::thread thread = namedThread("stays-thread", end.get_future().share());

    const std::vector<ProgramThread> left = waitForOtherThreadsToEnd(50ms);
    EXPECT_TRUE(listed(left, "stays-thread")) << describe(left);
    EXPECT_NE(describe(left).find("stays-thread ("), std::string::npos) << describe(left);
    // One the program knows to last is not waited for.
    const std::vector<ProgramThread> unknown = waitForOtherThreadsToEnd(50ms, {"stays-thread"});
    EXPECT_FALSE(listed(unknown, "stays-thread")) << describe(unknown);

    end.set_value();
    thread.join();
}

// Runs in a child of the test program (below): a thread that is woken only
// once the program exits, and says when it is done.
TEST(TestProgramThreads, ThreadEndingAtExit)
{
    if (!std::getenv("TALLOWICK_THREAD_ENDING_AT_EXIT"))
        GTEST_SKIP() << "runs inside TheProgramWaitsAtExitForAThreadStillEnding";
    static int wake[2];
    ASSERT_EQ(::pipe(wake), 0);
    std::thread([] {
        ::pthread_setname_np(::pthread_self(), "ends-at-exit");
        char byte;
        (void)::read(wake[0], &byte, 1);
        std::printf("the thread ended\n");
        std::fflush(stdout);
    }).detach();
    std::atexit([] { ::close(wake[1]); });
}

TEST(TestProgramThreads, TheProgramWaitsAtExitForAThreadStillEnding)
{
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak check at exit is where the program waits";
#endif
    ChildOptions options;
    options.extraEnvironment = {"TALLOWICK_THREAD_ENDING_AT_EXIT=1"};
    const ChildResult child = runChild("/proc/self/exe", {"--gtest_filter=TestProgramThreads.ThreadEndingAtExit"}, options);
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out << child.err;
    EXPECT_NE(child.out.find("the thread ended"), std::string::npos) << child.out << child.err;
}

} // namespace
} // namespace tallowick::test
