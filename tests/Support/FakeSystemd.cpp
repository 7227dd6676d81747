/*
 * Runs a Python script on a private bus, passing it the bus address and a log path, then talks to
 * it line by line. The script first prints "ready", and after that it answers each JSON command
 * line with "ok". Setup failures are kept in failure_ with ok_ left false instead of being thrown,
 * and command refuses to send while ok_ is false. startedUnits reads the log the script fills, and
 * the destructor ends the script with SIGTERM.
 */
#include "Support/FakeSystemd.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <stdexcept>

namespace tallowick::test {

FakeSystemd::FakeSystemd()
{
    if (!bus_.ok()) {
        failure_ = "no bus for the stand-in of systemd";
        return;
    }
    // Created empty so that startedUnits reads no units, not a missing file, before anything has
    // started.
    const auto log = folder_.write("units.jsonl", "");
    try {
        // It ends the units it started when told to terminate.
        process_ = std::make_unique<BackgroundProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{TALLOWICK_SOURCE_DIR "/tests/Support/fakes/systemd_fake.py", bus_.address(),
                                     log.string()},
            BackgroundProcess::Options{{}, true, SIGTERM});
    } catch (const std::runtime_error& error) {
        failure_ = error.what();
        return;
    }
    const auto line = process_->readLine(std::chrono::seconds(30));
    ok_ = line && *line == "ready";
    if (!ok_)
        failure_ = line ? *line : "the stand-in of systemd did not start";
}

FakeSystemd::~FakeSystemd()
{
    if (process_)
        process_->stop(SIGTERM);
}

std::vector<std::string> FakeSystemd::startedUnits() const
{
    std::vector<std::string> units;
    std::ifstream in(folder_ / "units.jsonl");
    for (std::string line; std::getline(in, line);)
        units.push_back(line);
    return units;
}

bool FakeSystemd::command(const std::string& json)
{
    // Each line written is paired with one line read back; a failed write reads nothing, so the
    // pairing holds.
    if (!ok_ || !process_->writeLine(json))
        return false;
    const auto answer = process_->readLine(std::chrono::seconds(30));
    return answer && *answer == "ok";
}

bool FakeSystemd::failNextStart(const std::string& result, bool afterRunning)
{
    return command(nlohmann::json{{"failNextStart", result}, {"afterRunning", afterRunning}}.dump());
}

bool FakeSystemd::signal(const std::string& unit, int number)
{
    return command(nlohmann::json{{"signal", {unit, number}}}.dump());
}

} // namespace tallowick::test
