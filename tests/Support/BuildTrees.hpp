#pragma once

// This build's trees (the sources and the build, where the tests find the
// programs, fakes and fixtures they run) kept within reach of what the tests
// run, wherever a clone lies:
//   - a test that covers a folder with a fresh tmpfs (a private /tmp owned
//     by root) keeps the trees that lay below it (a clone under /tmp);
//   - a program run as another user reaches them through any folder above
//     them that only its owner may enter (a clone in /root, mode 0700).
// Both work on the calling process's mount namespace: call them as root in
// a namespace of its own, as the test programs' main and runInNamespaces
// do. Paths stay what they are, so nothing else changes.

#include <filesystem>

namespace tallowick::test {

// Mounts an empty tmpfs (root's, mode 0755) over `folder`, with the trees
// that lay below it mounted back at their own paths. False when a mount
// fails.
bool coverKeepingTrees(const std::filesystem::path& folder);

// When a folder above the trees is closed to other users, moves this
// process into a mount namespace of its own in which each such folder is
// covered as above; its children (the daemon, agents, tools run as test
// users, their buses) inherit it. Does nothing when every user reaches the
// trees already, or when not root. Call before any thread starts (a
// process with threads cannot leave its namespace); false when it could
// not.
bool openTreesToEveryone();

} // namespace tallowick::test
