// The main of every test program: runs the tests, then ends the threads they
// started before the program exits.
//
// At exit LeakSanitizer stops every thread of the process to scan their
// stacks, and a thread that ends meanwhile can crash it ("Tracer caught
// signal 11"). Left alone, some always end then on a busy machine: idle
// threads of Qt's pool end 30 s after their last task and GLib's after 15 s,
// and a thread that Qt or GLib was told to end (they run detached) is still
// ending for a while after they return. So the program ends them itself, and
// the leak check waits until they are gone.

#include "Support/LibraryThreads.hpp"
#include "Support/ProgramEnd.hpp"
#include "Support/ProgramThreads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    tallowick::test::runProgramEndSteps();
    tallowick::test::stopGStreamerDeviceProviders();
    tallowick::test::endIdleGLibPoolThreads();
    return result;
}

// LeakSanitizer asks this at exit, after every other exit handler and
// library destructor, just before it stops the threads; 0 keeps the check
// on. Every thread the tests started has been told to end by then: this
// waits until they are gone, and fails the program, naming those that never
// end, rather than let the check race them.
extern "C" int __lsan_is_turned_off()
{
    using namespace tallowick::test;
    // GLib's worker threads for GIO ("gmain") and D-Bus ("gdbus") start once
    // and are never ended: they live until the process ends, so they neither
    // start nor end while the check runs, and are stopped for it like this
    // one.
    const std::set<std::string> lasting = {"gmain", "gdbus"};
    const std::vector<ProgramThread> left = waitForOtherThreadsToEnd(std::chrono::seconds(60), lasting);
    if (!left.empty()) {
        std::fprintf(stderr, "test program: threads still running at exit, which the leak check would race: %s\n",
                     describe(left).c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return 0;
}
