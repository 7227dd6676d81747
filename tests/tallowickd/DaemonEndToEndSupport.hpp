#pragma once

// What the end-to-end tests of the daemon share: the skip when the machine
// cannot run the harness, the console user's agent and its scripted answers.

#include "Support/DaemonHarness.hpp"

#include "TallowickKit/IPC/AgentMessages.hpp"
#include "TallowickKit/IPC/XPCCodec.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <cstdlib>
#include <string>
#include <vector>

#define REQUIRE_HARNESS()                            \
    if (!::tallowick::test::DaemonHarness::available()) \
    GTEST_SKIP() << "needs root, unshare and the daemon built"

namespace tallowick::test {

// The sanitizer's quarantine keeps freed memory resident; a small one lets
// the daemon's resident size say what it holds.
inline std::vector<std::string> smallQuarantine()
{
    const char* options = std::getenv("ASAN_OPTIONS");
    return {"ASAN_OPTIONS=" + std::string(options ? options : "") + ":quarantine_size_mb=8"};
}

inline std::string readWholeFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hello of alice (1001), the console user of the harness.
inline AgentHello aliceHello()
{
    AgentHello hello;
    hello.session = SessionKind::aqua;
    hello.uid = 1001;
    hello.pid = 1;
    hello.user = "alice";
    return hello;
}

// An agent's answer to a presentation, in its JSON form; the identifiers
// are the agent's own, which the daemon replaces.
inline std::string agentResult(RunOutcome outcome, std::optional<std::string> button,
                               std::optional<std::int64_t> deferMinutes = std::nullopt)
{
    RunResult result;
    result.runID = "X";
    result.dialogID = "x";
    result.outcome = outcome;
    result.button = std::move(button);
    result.deferMinutes = deferMinutes;
    return XPCCodec::encode(AgentResponse(AgentResponse::Result{result}));
}

} // namespace tallowick::test
