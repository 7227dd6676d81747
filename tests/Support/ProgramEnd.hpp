#pragma once

// What a test program does once its tests are over, before it exits: the
// steps end the threads its tests started (toolkits, pools, pipelines),
// which nothing else would end before the leak check at exit (see
// Support/TestMain.cpp). Registered by the support code that starts those
// threads; the last registered runs first.

#include <functional>

namespace tallowick::test {

void atProgramEnd(std::function<void()> step);

// Runs the registered steps once, last registered first (the test programs'
// main does).
void runProgramEndSteps();

} // namespace tallowick::test
