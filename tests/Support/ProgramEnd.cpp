/*
 * The steps live in a function-local static vector, so registrations made from other files' static
 * initializers find it built, whatever order those initializers run in.
 */
#include "Support/ProgramEnd.hpp"

#include <utility>
#include <vector>

namespace tallowick::test {
namespace {

std::vector<std::function<void()>>& steps()
{
    static std::vector<std::function<void()>> registered;
    return registered;
}

} // namespace

void atProgramEnd(std::function<void()> step)
{
    steps().push_back(std::move(step));
}

void runProgramEndSteps()
{
    // Moving the steps out first means a step that registers new ones adds them to the emptied
    // list, not to this loop. Those run only on a later call.
    std::vector<std::function<void()>> pending = std::move(steps());
    steps().clear();
    for (auto step = pending.rbegin(); step != pending.rend(); ++step)
        (*step)();
}

} // namespace tallowick::test
