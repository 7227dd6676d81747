// Linked into every test program that runs Qt (tests/CMakeLists.txt). Their
// application object lives until the program ends, and with it the idle
// threads of Qt's global pool (image conversion and scaling, QML's
// asynchronous work), which would end only 30 s after their last task:
// this ends them with the program (see Support/TestMain.cpp).

#include "Support/ProgramEnd.hpp"

#include <QCoreApplication>
#include <QThreadPool>

namespace tallowick::test {
namespace {

void endQtPoolThreads()
{
    if (!QCoreApplication::instance())
        return;
    // Waits for the pool's tasks, then tells its threads to end.
    if (QThreadPool* pool = QThreadPool::globalInstance())
        pool->waitForDone();
}

// Registered before main() runs the tests.
[[maybe_unused]] const bool registered = (atProgramEnd(endQtPoolThreads), true);

} // namespace
} // namespace tallowick::test
