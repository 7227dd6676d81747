#include "Support/DunstServer.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace tallowick::test {

DunstServer::DunstServer(const std::string& display, const std::string& busAddress)
    : display_(display), busAddress_(busAddress) {
    // The menu program gets the menu lines on its input and answers with
    // the first line that contains the chosen label.
    const std::string choice = (folder_ / "choice").string();
    folder_.write("pick", "#!/bin/sh\ngrep -m1 -F -- \"$(cat '" + choice + "')\"\n", 0755);
    folder_.write("dunstrc", "[global]\n"
                             "    dmenu = " + (folder_ / "pick").string() + "\n"
                             "    history_length = 50\n"
                             "[urgency_low]\n    timeout = 0\n"
                             "[urgency_normal]\n    timeout = 0\n"
                             "[urgency_critical]\n    timeout = 0\n");
    try {
        process_ = std::make_unique<BackgroundProcess>(
            "dunst", std::vector<std::string>{"-config", (folder_ / "dunstrc").string()},
            BackgroundProcess::Options{{"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                        "HOME=" + folder_.path().string(),
                                        "XDG_CONFIG_HOME=" + folder_.path().string()},
                                       false});
    } catch (const std::exception&) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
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
    return runChild(findProgram("dunstctl"), arguments, options);
}

int DunstServer::displayed() {
    const ChildResult result = dunstctl({"count", "displayed"});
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
    while (displayed() != count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool DunstServer::pick(const std::string& label) {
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
    const nlohmann::json history = nlohmann::json::parse(result.out, nullptr, false);
    if (!history.is_object() || !history.contains("data") || history["data"].empty())
        return bodies;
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
