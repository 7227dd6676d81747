/*
 * Starts dunst on the given display and bus with a configuration written to a private folder, then
 * waits until dunstctl gets an answer from it. Every later query or action is a dunstctl child
 * process that gets the same bus address. When runAs is set, each program is launched through it.
 * The context menu is a generated shell script that reads the wanted label from a file, so pick()
 * writes that file before it opens the menu.
 */
#include "Support/DunstServer.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace tallowick::test {

namespace {

// The program and arguments of `command` run through `runAs`.
std::pair<std::string, std::vector<std::string>> through(const std::vector<std::string>& runAs,
                                                         const std::string& program,
                                                         std::vector<std::string> arguments) {
    // For runAs {"setpriv", "--reuid=1000"}, program "dunst" and arguments {"-config", "x"}, the
    // result is {"setpriv", {"--reuid=1000", "dunst", "-config", "x"}}.
    if (runAs.empty())
        return {program, std::move(arguments)};
    std::vector<std::string> all(runAs.begin() + 1, runAs.end());
    all.push_back(program);
    all.insert(all.end(), arguments.begin(), arguments.end());
    return {runAs.front(), std::move(all)};
}

} // namespace

DunstServer::DunstServer(const std::string& display, const std::string& busAddress, std::vector<std::string> runAs)
    : display_(display), busAddress_(busAddress), runAs_(std::move(runAs)) {
    // Another user reads the configuration and runs the menu program.
    std::filesystem::permissions(folder_.path(), std::filesystem::perms(0755));
    // The menu program gets the menu lines on its input and answers with
    // the first line that contains the chosen label.
    const std::string choice = (folder_ / "choice").string();
    // The script reads the choice file each time dunst runs it, so each pick() can name another
    // label; -F matches the label literally, -m1 stops at the first matching line, and -- keeps a
    // label that starts with "-" from being read as an option.
    folder_.write("pick", "#!/bin/sh\ngrep -m1 -F -- \"$(cat '" + choice + "')\"\n", 0755);
    // A timeout of 0 keeps notifications of every urgency on screen until they are closed, and the
    // history keeps closed ones for historyBodies().
    folder_.write("dunstrc", "[global]\n"
                             "    dmenu = " + (folder_ / "pick").string() + "\n"
                             "    history_length = 50\n"
                             "[urgency_low]\n    timeout = 0\n"
                             "[urgency_normal]\n    timeout = 0\n"
                             "[urgency_critical]\n    timeout = 0\n");
    try {
        auto [program, arguments] =
            through(runAs_, findProgram("dunst"), {"-config", (folder_ / "dunstrc").string()});
        process_ = std::make_unique<BackgroundProcess>(
            program, arguments,
            BackgroundProcess::Options{{"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                        "HOME=" + folder_.path().string(),
                                        "XDG_CONFIG_HOME=" + folder_.path().string()},
                                       false});
    } catch (const std::exception&) {
        // If dunst cannot be found or started, ok_ stays false and process_ stays null.
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop stops early if dunst exits; "is-paused" succeeds only once dunst answers on the
    // bus.
    while (std::chrono::steady_clock::now() < deadline && process_->running()) {
        if (dunstctl({"is-paused"}).status == 0) {
            ok_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

DunstServer::~DunstServer() = default;

ChildResult DunstServer::dunstctl(const std::vector<std::string>& arguments) {
    ChildOptions options;
    options.extraEnvironment = {"DBUS_SESSION_BUS_ADDRESS=" + busAddress_};
    auto [program, all] = through(runAs_, findProgram("dunstctl"), arguments);
    return runChild(program, all, options);
}

int DunstServer::displayed() {
    const ChildResult result = dunstctl({"count", "displayed"});
    // -1 for a failed call or non-numeric output never equals a real count, so waitForDisplayed
    // keeps polling; stoi ignores the trailing newline.
    if (result.status != 0)
        return -1;
    try {
        return std::stoi(result.out);
    } catch (const std::exception&) {
        return -1;
    }
}

bool DunstServer::waitForDisplayed(int count, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is checked before the deadline, so a count that already matches returns true even
    // with a zero timeout.
    while (displayed() != count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool DunstServer::pick(const std::string& label) {
    // The label must be in the file before "context" makes dunst run the menu script.
    folder_.write("choice", label + "\n");
    return dunstctl({"context"}).status == 0;
}

bool DunstServer::clickDefault() { return dunstctl({"action", "0"}).status == 0; }

bool DunstServer::closeLatest() { return dunstctl({"close"}).status == 0; }

std::vector<std::string> DunstServer::historyBodies() {
    std::vector<std::string> bodies;
    const ChildResult result = dunstctl({"history"});
    if (result.status != 0)
        return bodies;
    // With exceptions off, bad output parses to a discarded value that is not an object, so an
    // empty list is returned.
    const nlohmann::json history = nlohmann::json::parse(result.out, nullptr, false);
    if (!history.is_object() || !history.contains("data") || history["data"].empty())
        return bodies;
    // The entries sit in the first element of "data"; each body is an object whose "data" holds
    // the text.
    for (const nlohmann::json& entry : history["data"][0]) {
        if (entry.contains("body") && entry["body"].contains("data"))
            bodies.push_back(entry["body"]["data"].get<std::string>());
    }
    return bodies;
}

void DunstServer::kill() {
    if (process_)
        process_->stop(9);
}

} // namespace tallowick::test
