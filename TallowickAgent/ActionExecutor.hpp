#pragma once

// Performs, in the user's session, the actions of a button the user pressed:
// opening URLs, settings panes, applications and files, running the run's
// user scripts, asking the session to restart, log out or shut down, and
// copying text to the clipboard. The daemon's own kinds (policies,
// deferrals, state, completion) are left alone here.
//
// Every action of a press runs, one after another, also after an earlier one
// failed; the answer is true only when every action that reports a result
// succeeded. No failure escapes: each writes one error line.
//
// One executor per presented run, on the main thread; user scripts run
// through the process runner on the agent's transport thread, and requests
// to end the session wait for the desktop's answer without blocking, so the
// dialog stays responsive and the agent keeps answering the daemon while
// they do.

#include "TallowickAgent/DesktopServices.hpp"
#include "TallowickKit/Model/Script.hpp"
#include "TallowickUI/Model/DialogModel.hpp"
#include "TallowickUI/Model/MainLoop.hpp"

#include <asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallowick {

// What the executor needs besides the run.
struct ActionSurroundings {
    std::shared_ptr<DesktopServices> desktop;
    std::shared_ptr<MainLoop> loop;
    asio::any_io_executor scriptExecutor;  // where the process runner waits
    // The folder for inline scripts; none: UserScriptFolder::ensure().
    std::optional<std::filesystem::path> scriptFolder;
    // The user the agent runs as (TALLOWICK_USER).
    std::string userName;
};

class ActionExecutor : public DialogActionHandler, public std::enable_shared_from_this<ActionExecutor> {
public:
    ActionExecutor(const std::vector<Script>& userScripts, std::string runID, std::optional<std::string> workflowID,
                   ActionSurroundings surroundings);

    // DialogActionHandler: performs the button's actions in order and
    // answers on the main thread.
    void perform(const DialogButton& button, const FieldValueMap& fields, std::optional<std::int64_t> deferMinutes,
                 PressCause cause, Completion done) override;

    const std::map<std::string, Script>& userScripts() const { return userScripts_; }

    // The environment a user script gets: ours, then the run's variables.
    std::map<std::string, std::string> scriptEnvironment(const DialogButton& button, const FieldValueMap& fields,
                                                         PressCause cause) const;

private:
    struct Press;

    void step(std::shared_ptr<Press> press);
    bool open(const std::optional<std::string>& url, const std::string& label);
    bool openApp(const std::optional<std::string>& bundleID, const std::optional<std::string>& path,
                 const std::vector<std::string>& arguments);
    void sendSessionEnd(SessionEndRequest request, bool confirm, const std::string& what, std::shared_ptr<Press> press);
    void runUserScript(const Script& script, const DialogButton& button, const FieldValueMap& fields,
                       PressCause cause, std::function<void(bool)> done);

    void info(std::string message) const;
    void error(std::string message) const;

    std::map<std::string, Script> userScripts_;
    std::string runID_;
    std::optional<std::string> workflowID_;
    ActionSurroundings surroundings_;
};

// "file://" and the path, made absolute, with every byte outside the
// unreserved characters and "/" percent-encoded.
std::string fileURL(const std::filesystem::path& path);

} // namespace tallowick
