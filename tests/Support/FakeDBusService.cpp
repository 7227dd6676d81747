/*
 * Starts the python3-dbus fake script with a description file and a call log written to a private
 * folder. It then waits for the script's first output line to be "ready". Each control request is
 * one JSON line sent to the script, and the script answers with one line, "ok" on success. calls()
 * reads the log on its own, one JSON object per line, so it works without a round trip.
 */
#include "Support/FakeDBusService.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>

namespace tallowick::test {

std::string FakeDBusService::scriptPath() { return TALLOWICK_SOURCE_DIR "/tests/Support/fakes/dbus_fake.py"; }

FakeDBusService::FakeDBusService(const std::string& busAddress, const std::string& descriptionJSON,
                                 const std::vector<std::string>& runAs) {
    const auto description = folder_.write("description.json", descriptionJSON);
    // Another user reads the description and writes the calls.
    const auto log = folder_.write("calls.jsonl", "", runAs.empty() ? 0644 : 0666);
    if (!runAs.empty())
        std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
    // The system's Python: python3-dbus is a Debian package.
    std::string program = "/usr/bin/python3";
    std::vector<std::string> arguments{scriptPath(), busAddress, description, log};
    // For runAs {"setpriv", "--reuid=1000"} the program becomes "setpriv" with arguments
    // {"--reuid=1000", "/usr/bin/python3", script, bus, description, log}.
    if (!runAs.empty()) {
        arguments.insert(arguments.begin(), program);
        arguments.insert(arguments.begin(), runAs.begin() + 1, runAs.end());
        program = runAs.front();
    }
    try {
        process_ = std::make_unique<BackgroundProcess>(program, arguments, BackgroundProcess::Options{{}, true});
    } catch (const std::runtime_error& error) {
        failure_ = error.what();
        return;
    }
    auto line = process_->readLine(std::chrono::seconds(30));
    // Any other first line, such as an error the script printed, becomes failure_; no line within
    // 30 seconds gives the fixed message.
    ok_ = line && *line == "ready";
    if (!ok_)
        failure_ = line ? *line : "the fake service did not start";
}

std::vector<FakeCall> FakeDBusService::calls(const std::string& member) const {
    std::vector<FakeCall> found;
    std::ifstream in(folder_ / "calls.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        // A line that is not JSON is skipped rather than ending the read.
        if (entry.is_discarded())
            continue;
        FakeCall call{entry.value("path", ""), entry.value("interface", ""), entry.value("member", ""),
                      entry.contains("args") ? entry["args"].dump() : "[]"};
        if (member.empty() || call.member == member)
            found.push_back(std::move(call));
    }
    return found;
}

bool FakeDBusService::command(const std::string& json) {
    // Checking ok_ first keeps a failed start, where process_ may be null, from being used.
    if (!ok_ || !process_->writeLine(json))
        return false;
    auto answer = process_->readLine(std::chrono::seconds(30));
    // Anything but "ok", or no answer within 30 seconds, counts as failure.
    return answer && *answer == "ok";
}

bool FakeDBusService::emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                                 const std::string& signature, const std::string& argsJSON) {
    nlohmann::json signal = {{"path", path}, {"interface", interface}, {"member", member},
                             {"signature", signature}, {"args", nlohmann::json::parse(argsJSON)}};
    return command(nlohmann::json{{"signal", signal}}.dump());
}

bool FakeDBusService::setProperty(const std::string& path, const std::string& interface, const std::string& name,
                                  const std::string& valueJSON) {
    nlohmann::json set = {{"path", path}, {"interface", interface}, {"name", name},
                          {"value", nlohmann::json::parse(valueJSON)}};
    return command(nlohmann::json{{"set", set}}.dump());
}

bool FakeDBusService::setMethod(const std::string& key, const std::string& replyJSON) {
    nlohmann::json method = {{"key", key}, {"reply", nlohmann::json::parse(replyJSON)}};
    return command(nlohmann::json{{"method", method}}.dump());
}

bool FakeDBusService::release(const std::string& key, const std::string& replyJSON) {
    nlohmann::json release = {{"key", key}, {"reply", nlohmann::json::parse(replyJSON)}};
    return command(nlohmann::json{{"release", release}}.dump());
}

} // namespace tallowick::test
