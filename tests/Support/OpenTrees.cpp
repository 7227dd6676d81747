// Linked whole into every test program and into the benchmarks that run the
// build's programs: before main, while the process has no other thread yet,
// it opens this build's trees to the test users (Support/BuildTrees.hpp),
// so that what a test runs as alice or nobody reaches the build wherever
// the clone lies.

#include "Support/BuildTrees.hpp"

#include <cstdio>

namespace {

[[gnu::constructor]] void openTrees()
{
    if (!tallowick::test::openTreesToEveryone())
        std::fputs("test program: this build's folders could not be opened to the test users; "
                   "programs run as them will not start\n",
                   stderr);
}

} // namespace
