/*
 * Turns a finished program's standard output into a result and checks parts of it. printedResult
 * waits for the program, collects its lines, each given back its newline, until none comes within
 * 5 seconds, then parses the whole text.
 */
#include "Support/Accessibility/PrintedResult.hpp"

#include <sstream>

namespace tallowick::test {

PrintedResult printedResult(BackgroundProcess& program, std::chrono::seconds limit)
{
    PrintedResult result;
    result.status = program.waitFor(limit);
    // The pipe is read to its end whether or not the program ended, so
    // that a failure shows what it had printed.
    while (auto line = program.readLine(std::chrono::seconds(5)))
        result.printed += *line + "\n";
    // The false argument turns a parse error into a discarded value, which parsed() reports,
    // instead of an exception.
    result.json = nlohmann::json::parse(result.printed, nullptr, false);
    return result;
}

::testing::AssertionResult holdsValues(const nlohmann::json& object, const nlohmann::json& expected)
{
    if (!object.is_object())
        return ::testing::AssertionFailure() << "not an object: " << object.dump();
    std::ostringstream differences;
    // Only expected's keys are checked: extra keys in object are ignored, an empty expected
    // succeeds for any object, and values compare whole, so a nested difference reports the entire
    // value.
    for (const auto& [key, value] : expected.items()) {
        const auto found = object.find(key);
        if (found == object.end())
            differences << key << ": missing, expected " << value.dump() << "\n";
        else if (*found != value)
            differences << key << ": " << found->dump() << ", expected " << value.dump() << "\n";
    }
    if (differences.str().empty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differences.str() << "in " << object.dump(2);
}

} // namespace tallowick::test
