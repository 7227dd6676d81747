/*
 * Carries out a pressed dialog button's actions one at a time, keeping the progress in a shared
 * Press record. step walks the list and performs the quick kinds inline. For a user script or a
 * session-end request it hands the Press to a callback and returns; that callback calls step again
 * once the answer comes. Each callback holds shared_from_this, so the executor must be owned by a
 * shared_ptr and lives until the press ends. Script results come back on surroundings_.loop before
 * the next action runs, and the press's completion is called with the AND of every counted result.
 */
#include "TallowickAgent/ActionExecutor.hpp"

#include "TallowickAgent/UserScriptFolder.hpp"
#include "TallowickKit/Logging/Log.hpp"
#include "TallowickKit/Model/SettingsPane.hpp"
#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/Model/URL.hpp"
#include "TallowickKit/Platform/UserDatabase.hpp"
#include "TallowickKit/System/ProcessRunner.hpp"

#include <asio/co_spawn.hpp>

#include <cstdio>
#include <unistd.h>

// The process environment that scriptEnvironment copies for user scripts.
extern char** environ;

namespace tallowick {

// Maps each session-end request to a four-character code; a value outside the enum falls through
// to the empty string.
std::string_view eventCode(SessionEndRequest request) {
    switch (request) {
    case SessionEndRequest::restart:
        return "rrst";
    case SessionEndRequest::logout:
        return "logo";
    case SessionEndRequest::logoutNow:
        return "rlgo";
    case SessionEndRequest::shutdown:
        return "rsdn";
    case SessionEndRequest::shutdownNow:
        return "shut";
    }
    return "";
}

std::string fileURL(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
    // If the absolute path cannot be formed, the path is used as given.
    if (absolute.empty())
        absolute = path;
    std::string url = "file://";
    for (unsigned char c : absolute.string()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            char escaped[4];
            // Each escaped byte takes three characters plus the terminator, which fills the
            // four-byte buffer exactly.
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            url += escaped;
        }
    }
    return url;
}

// One press in progress: the actions left and the answer so far.
struct ActionExecutor::Press {
    DialogButton button;
    FieldValueMap fields;
    PressCause cause;
    // Moved out and called once, when step runs past the last action.
    Completion done;
    // Index of the next action to run; it is advanced before an action starts, so a resumed step
    // picks up after it.
    std::size_t next = 0;
    // Starts true and is ANDed with each counted result, so one failure makes the answer false.
    bool succeeded = true;
};

// emplace leaves an existing entry alone, so a later script with the same id is dropped.
ActionExecutor::ActionExecutor(const std::vector<Script>& userScripts, std::string runID,
                               std::optional<std::string> workflowID, ActionSurroundings surroundings)
    : runID_(std::move(runID)), workflowID_(std::move(workflowID)), surroundings_(std::move(surroundings)) {
    // The first script of an identifier wins.
    for (const Script& script : userScripts)
        userScripts_.emplace(script.id, script);
}

void ActionExecutor::info(std::string message) const {
    logInfo(LogCategory::action, std::move(message), workflowID_, runID_);
}

void ActionExecutor::error(std::string message) const {
    logError(LogCategory::action, std::move(message), workflowID_, runID_);
}

// The defer minutes are not used here.
void ActionExecutor::perform(const DialogButton& button, const FieldValueMap& fields, std::optional<std::int64_t>,
                             PressCause cause, Completion done) {
    auto press = std::make_shared<Press>(Press{button, fields, cause, std::move(done)});
    step(std::move(press));
}

void ActionExecutor::step(std::shared_ptr<Press> press) {
    while (press->next < press->button.actions.size()) {
        // next is incremented first, so an action that suspends the walk is not run again on
        // resume.
        const Action& action = press->button.actions[press->next++];
        if (const auto* url = action.as<Action::OpenURL>()) {
            std::optional<URL> parsed = URL::parse(url->url);
            press->succeeded &= open(parsed ? std::optional(parsed->absoluteString()) : std::nullopt, url->url);
        } else if (const auto* settings = action.as<Action::OpenSettings>()) {
            std::optional<URL> link = SettingsPane::url(settings->pane);
            press->succeeded &= open(link ? std::optional(link->absoluteString()) : std::nullopt,
                                     "settings pane " + settings->pane);
        } else if (const auto* app = action.as<Action::OpenApp>()) {
            press->succeeded &= openApp(app->bundleID, app->path, app->arguments);
        } else if (const auto* file = action.as<Action::OpenFile>()) {
            press->succeeded &= open(fileURL(expandTilde(file->path)), file->path);
        } else if (const auto* run = action.as<Action::RunScript>()) {
            const auto found = userScripts_.find(run->id);
            // An unknown script id is skipped without changing the answer.
            if (found == userScripts_.end())
                continue;
            // Resumes with the next action once the script has ended.
            runUserScript(found->second, press->button, press->fields, press->cause,
                          [self = shared_from_this(), press](bool succeeded) {
                              press->succeeded &= succeeded;
                              self->step(press);
                          });
            // Returns now; the callback calls step again, which continues the while loop with the
            // following action.
            return;
        } else if (const auto* restart = action.as<Action::Restart>()) {
            sendSessionEnd(SessionEndRequest::restart, restart->confirm, "restart", press);
            return;
        } else if (const auto* logout = action.as<Action::Logout>()) {
            // With confirmation a logout maps to logout, without it to logoutNow; shutdown is
            // mapped the same way below, while restart passes confirm on only as a flag.
            sendSessionEnd(logout->confirm ? SessionEndRequest::logout : SessionEndRequest::logoutNow, logout->confirm,
                           "logout", press);
            return;
        } else if (const auto* shutdown = action.as<Action::Shutdown>()) {
            sendSessionEnd(shutdown->confirm ? SessionEndRequest::shutdown : SessionEndRequest::shutdownNow,
                           shutdown->confirm, "shutdown", press);
            return;
        } else if (const auto* copy = action.as<Action::CopyToClipboard>()) {
            // Clipboard copies report no result and never change the answer.
            surroundings_.desktop->copyToClipboard(copy->text);
        }
        // Policies, deferrals, state and completion are the daemon's.
    }
    // Moving done out empties press->done before it is called.
    Completion done = std::move(press->done);
    if (done)
        done(press->succeeded);
}

// A missing URL logs "Invalid target: " with the label and counts as a failure without calling the
// desktop.
bool ActionExecutor::open(const std::optional<std::string>& url, const std::string& label) {
    if (!url) {
        error("Invalid target: " + label);
        return false;
    }
    const bool opened = surroundings_.desktop->openURL(*url);
    if (opened)
        info("Opened " + *url);
    else
        error("Failed to open " + *url);
    return opened;
}

bool ActionExecutor::openApp(const std::optional<std::string>& bundleID, const std::optional<std::string>& path,
                             const std::vector<std::string>& arguments) {
    // A path wins over an identifier, as written ("~" stays).
    std::optional<std::string> application = path;
    // A path is used as written; only without one is the bundle ID looked up.
    if (!application && bundleID)
        application = surroundings_.desktop->applicationForID(*bundleID);
    if (!application) {
        // With neither a path nor a found bundle ID the log reads "Application not found: ?" when
        // no ID was given.
        error("Application not found: " + bundleID.value_or("?"));
        return false;
    }
    // launchApplication returns failure text, so an empty optional means the launch succeeded.
    if (std::optional<std::string> failure = surroundings_.desktop->launchApplication(*application, arguments)) {
        error("Opening " + *application + " failed: " + *failure);
        return false;
    }
    info("Opened app " + std::filesystem::path(*application).filename().string());
    return true;
}

void ActionExecutor::sendSessionEnd(SessionEndRequest request, bool confirm, const std::string& what,
                                    std::shared_ptr<Press> press) {
    // The desktop may ask the user first; the main thread goes on meanwhile
    // and the next action follows the answer. The answer of the press is
    // not changed either way.
    surroundings_.desktop->requestSessionEnd(
        request, [self = shared_from_this(), confirm, what, press](std::optional<std::string> failure) {
            if (failure)
                self->error(what + " request failed: " + *failure);
            else
                self->info("Requested " + what + (confirm ? " (with confirmation)" : ""));
            // step resumes whether or not the request failed, and press->succeeded is left
            // unchanged.
            self->step(press);
        });
}

std::map<std::string, std::string> ActionExecutor::scriptEnvironment(const DialogButton& button,
                                                                     const FieldValueMap& fields,
                                                                     PressCause cause) const {
    std::map<std::string, std::string> environment;
    // Each "NAME=value" entry is split at its first "="; entries without one are skipped, and a
    // repeated name keeps its last value.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos)
            environment.insert_or_assign(text.substr(0, equals), text.substr(equals + 1));
    }
    // The run's variables are written after the copied environment, so they replace any inherited
    // variable of the same name.
    environment["TALLOWICK_BUTTON"] = button.id;
    environment["TALLOWICK_RUN"] = runID_;
    environment["TALLOWICK_WORKFLOW"] = workflowID_.value_or("");
    environment["TALLOWICK_USER"] = surroundings_.userName;
    // Only a timeout press gives "true"; every other cause gives "false".
    environment["TALLOWICK_TIMED_OUT"] = cause == PressCause::timeout ? "true" : "false";
    for (const auto& [id, value] : fields)
        environment["TALLOWICK_FIELD_" + uppercased(id)] = value;
    return environment;
}

void ActionExecutor::runUserScript(const Script& script, const DialogButton& button, const FieldValueMap& fields,
                                   PressCause cause, std::function<void(bool)> done) {
    std::string program;
    std::optional<std::filesystem::path> written;
    // A script with a path runs that program; otherwise its content, or an empty text when it has
    // none, is written to a file that is deleted after the run.
    if (script.path) {
        program = *script.path;
    } else {
        try {
            const std::filesystem::path folder =
                surroundings_.scriptFolder ? *surroundings_.scriptFolder : UserScriptFolder::ensure();
            written = UserScriptFolder::write(folder, script.content.value_or(""));
            program = written->string();
        } catch (const std::exception& failure) {
            error(std::string("Cannot write user script: ") + failure.what());
            done(false);
            return;
        }
    }
    auto environment = scriptEnvironment(button, fields, cause);
    // Runs on the main loop; it logs the exit status, deletes any written file and reports success
    // only for an exit status of 0.
    auto finish = [self = shared_from_this(), id = script.id, written, done = std::move(done)](
                      std::optional<ProcessOutput> output, std::string failure) {
        if (output) {
            const std::string line = "User script '" + id + "' exited " + std::to_string(output->status);
            if (output->status == 0)
                self->info(line);
            else
                self->error(line);
        } else {
            self->error("User script '" + id + "' failed: " + failure);
        }
        if (written) {
            std::error_code ignored;
            std::filesystem::remove(*written, ignored);
        }
        // A script that could not be run, or that exited nonzero, reports false.
        done(output && output->status == 0);
    };
    // ProcessRunner::run is started as a coroutine on scriptExecutor with the script's timeout in
    // seconds.
    asio::co_spawn(
        surroundings_.scriptExecutor,
        ProcessRunner::run(program, script.arguments, std::move(environment),
                           static_cast<double>(script.timeoutSeconds)),
        [loop = surroundings_.loop, finish = std::move(finish)](std::exception_ptr thrown, ProcessOutput output) {
            std::optional<ProcessOutput> result;
            std::string failure;
            // Without an exception the output is passed on; otherwise the exception's text, or
            // "unknown error", becomes the failure.
            if (!thrown) {
                result = std::move(output);
            } else {
                try {
                    std::rethrow_exception(thrown);
                } catch (const std::exception& e) {
                    failure = e.what();
                } catch (...) {
                    failure = "unknown error";
                }
            }
            // Posting moves finish, and the next step it leads to, back onto the main loop instead
            // of the script executor's thread.
            loop->post([finish, result = std::move(result), failure = std::move(failure)]() mutable {
                finish(std::move(result), std::move(failure));
            });
        });
}

} // namespace tallowick
