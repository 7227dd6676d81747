#pragma once

// What a program started on the accessibility desktop (`tallowick preview`,
// answered by keyboard) printed once it ended by itself: its result JSON and
// its exit status, and a check that the result holds the values a test
// expects.
//
//     const PrintedResult result = printedResult(*preview);
//     ASSERT_TRUE(result.parsed()) << result.printed;
//     EXPECT_TRUE(holdsValues(result.json, {{"button", "send"}}));

#include "Support/BackgroundProcess.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace tallowick::test {

struct PrintedResult {
    // None when the program had not ended within the limit.
    std::optional<int> status;
    // Everything it printed on its standard output.
    std::string printed;
    // The printed text parsed; discarded when it is no JSON.
    nlohmann::json json;

    bool parsed() const { return !json.is_discarded(); }
};

// Waits up to `limit` for the program to end, then reads what it printed.
PrintedResult printedResult(BackgroundProcess& program, std::chrono::seconds limit = std::chrono::seconds(120));

// Success when `object` has each of `expected`'s keys with the same value;
// otherwise a failure naming each key that differs, and the object.
::testing::AssertionResult holdsValues(const nlohmann::json& object, const nlohmann::json& expected);

} // namespace tallowick::test
