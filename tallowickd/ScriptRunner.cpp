/*
 * Starts programs of the administrator's choosing as root, either as children through
 * ProcessRunner or, when `units` is set, as units of their own through ScriptUnits. Before a
 * script file starts, checkPathComponents walks its path one component at a time with lstat and
 * follows each symbolic link by hand. It refuses the file unless every file, directory and link it
 * met is owned by root and, links aside, not writable by group or others, and it is the resolved
 * path that gets started. Inline scripts are written by writeInlineScript, and RemoveOnExit
 * removes them, or a unit folder not yet handed over, once the run ends. run() wraps runOnce() and
 * retries units that systemd did not start, jamfPolicy turns every failure into a status instead
 * of throwing, and the log functions write the end-of-run lines, also for runs an earlier daemon
 * left behind.
 */
#include "tallowickd/ScriptRunner.hpp"

#include "tallowickd/ScriptUnits.hpp"

#include "TallowickKit/Model/TextCase.hpp"
#include "TallowickKit/System/UUID.hpp"
#include "TallowickKit/System/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tallowick {

namespace {

// The most symbolic links one check follows; the next one makes the path count as missing, which
// also ends any loop of links.
constexpr int maxLinks = 40;

// Turns components into an absolute path: {"usr", "bin"} gives "/usr/bin", and no components give
// "/" itself.
std::string joined(const std::vector<std::string>& components)
{
    if (components.empty())
        return "/";
    std::string path;
    for (const std::string& part : components)
        path += "/" + part;
    return path;
}

// One file-system object met on the way to the program.
struct Visited {
    // The path exactly as it was passed to lstat; every problem text names it.
    std::string path;
    // Filled by lstat, so for a link it describes the link itself, whose owner is checked like any
    // other entry's.
    struct stat info {};
};

// Returns the first rule the entry breaks, ownership before write bits, or nothing when both hold.
std::optional<std::string> problemWith(const Visited& entry)
{
    if (entry.info.st_uid != 0)
        return entry.path + " is not owned by root";
    // A link's own mode bits mean nothing; what it points to is checked.
    if (!S_ISLNK(entry.info.st_mode) && (entry.info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return entry.path + " is writable by group or others";
    return std::nullopt;
}

// Writes an inline script into `directory` and returns its path. The file is
// created private and executable before its first byte, so nobody can open
// it in between, and closed before it is started.
std::filesystem::path writeInlineScript(const std::filesystem::path& directory, const std::string& body)
{
    std::error_code error;
    // An existing directory is used as it is; otherwise it is created private, and EEXIST is
    // accepted because another run may create it between the test and mkdir.
    if (!std::filesystem::is_directory(directory, error)) {
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "Cannot create " + directory.string());
    }
    // A random name together with O_EXCL and O_NOFOLLOW below means open succeeds only on a file
    // this call creates, never on an existing file or a link left under that name.
    const std::filesystem::path file = directory / ("script-" + randomUUID());
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), "Cannot create " + file.string());
    // Closes the descriptor before unlinking, so no half-written file stays behind, and returns
    // the error for the caller to throw.
    auto failed = [&](int code, const char* what) {
        fd.reset();
        ::unlink(file.c_str());
        return std::system_error(code, std::generic_category(), std::string(what) + file.string());
    };
    std::size_t written = 0;
    // Loops because write may take only part of the buffer; EINTR repeats the same call. An empty
    // body writes nothing and still yields an executable file.
    while (written < body.size()) {
        const ssize_t n = ::write(fd.get(), body.data() + written, body.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw failed(errno, "Cannot write ");
        }
        written += static_cast<std::size_t>(n);
    }
    // The umask may have taken bits away; the mode is exactly 0700.
    if (::fchmod(fd.get(), 0700) != 0)
        throw failed(errno, "Cannot set the permissions of ");
    // release() hands the descriptor to close so UniqueFd does not close it a second time; a
    // failing close can mean lost data, so the file is removed and the error thrown.
    if (::close(fd.release()) != 0) {
        const int code = errno;
        ::unlink(file.c_str());
        throw std::system_error(code, std::generic_category(), "Cannot write " + file.string());
    }
    return file;
}

// Removes a temporary script, or a unit's folder not yet handed to its run,
// when the run ends, however it ends.
struct RemoveOnExit {
    // Holds either a file or a whole folder, since remove_all handles both; errors are dropped
    // because a destructor must not throw.
    std::optional<std::filesystem::path> file;
    ~RemoveOnExit()
    {
        if (file) {
            std::error_code ignored;
            std::filesystem::remove_all(*file, ignored);
        }
    }
};

// What systemd tells the daemon about its own unit: its folders, its
// invocation, its journal stream, its socket and its notifications. None of
// it is the policy command's.
constexpr std::array<std::string_view, 16> daemonUnitVariables{
    "CACHE_DIRECTORY",   "CONFIGURATION_DIRECTORY", "CREDENTIALS_DIRECTORY", "INVOCATION_ID",
    "JOURNAL_STREAM",    "LISTEN_FDNAMES",          "LISTEN_FDS",            "LISTEN_PID",
    "LOGS_DIRECTORY",    "MAINPID",                 "NOTIFY_SOCKET",         "RUNTIME_DIRECTORY",
    "STATE_DIRECTORY",   "SYSTEMD_EXEC_PID",        "WATCHDOG_PID",          "WATCHDOG_USEC",
};

// The daemon's own environment, which the policy command inherits, but for
// what belongs to the daemon's unit.
std::map<std::string, std::string> policyEnvironment()
{
    std::map<std::string, std::string> environment;
    // environ ends with a null entry; a null environ gives an empty map.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text = *entry;
        const std::size_t equals = text.find('=');
        // An entry without "=" or with an empty name cannot be passed on as a variable and is
        // dropped.
        if (equals == std::string_view::npos || equals == 0)
            continue;
        const std::string_view name = text.substr(0, equals);
        if (std::find(daemonUnitVariables.begin(), daemonUnitVariables.end(), name) != daemonUnitVariables.end())
            continue;
        // emplace keeps the first of two entries with the same name.
        environment.emplace(std::string(name), std::string(text.substr(equals + 1)));
    }
    return environment;
}

}  // namespace

// MARK: - Checking paths

CheckedPath ScriptRunner::checkPathComponents(const std::string& given)
{
    // A relative path is made absolute against the working directory; if that cannot be read,
    // current_path yields an empty path and the walk still starts from "/".
    std::filesystem::path absolute = given;
    if (absolute.is_relative()) {
        std::error_code ignored;
        absolute = std::filesystem::current_path(ignored) / absolute;
    }
    // Components still to walk, front first; links push their target's.
    std::vector<std::string> pending;
    // lexically_normal folds "." and ".." in the given path before any link is seen; those coming
    // from link targets are handled in the walk. The list is reversed so back() is the next
    // component.
    for (const auto& part : absolute.lexically_normal())
        if (part != "/" && !part.empty())
            pending.push_back(part.string());
    std::reverse(pending.begin(), pending.end());

    // resolved holds the components walked so far; chain always has exactly one entry more, the
    // root, so the two grow and shrink together.
    std::vector<std::string> resolved;
    std::vector<Visited> links;  // links and the directories reached before them
    std::vector<Visited> chain;  // "/" and each directory of the current resolution
    int linksFollowed = 0;

    // lstat, not stat, so a link is seen as a link and followed here by hand.
    auto statOf = [](const std::string& path, Visited& out) {
        out.path = path;
        return ::lstat(path.c_str(), &out.info) == 0;
    };
    Visited root;
    if (!statOf("/", root))
        return CheckedPath{std::string("/ does not exist"), {}};
    chain.push_back(root);

    while (!pending.empty()) {
        const std::string part = pending.back();
        pending.pop_back();
        if (part == ".")
            continue;
        // ".." at the root stays at the root, as the kernel does.
        if (part == "..") {
            if (!resolved.empty()) {
                resolved.pop_back();
                chain.pop_back();
            }
            continue;
        }
        resolved.push_back(part);
        Visited entry;
        // What does not exist is the file, named by its path as far as it
        // was resolved, not the first folder missing on the way.
        auto missing = [&] {
            std::filesystem::path whole = joined(resolved);
            for (auto it = pending.rbegin(); it != pending.rend(); ++it)
                whole /= *it;
            return CheckedPath{whole.lexically_normal().string() + " does not exist", {}};
        };
        if (!statOf(joined(resolved), entry))
            return missing();
        // Example: for "/a/l/x" with /a/l pointing to "b", l is taken off resolved and "b" goes on
        // pending ahead of "x"; the walk ends at "/a/b/x" with chain "/", "/a", "/a/b", "/a/b/x",
        // while links keeps "/", "/a", "/a/l".
        if (S_ISLNK(entry.info.st_mode)) {
            // Past maxLinks the path is reported as missing, and so is a link that readlink cannot
            // read.
            if (++linksFollowed > maxLinks)
                return missing();
            // readlink does not end the text with NUL, so the buffer is cut to the length it
            // returns.
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlink(entry.path.c_str(), target.data(), target.size());
            if (n < 0)
                return missing();
            target.resize(static_cast<std::size_t>(n));
            // The link and every directory that led to it must be safe too.
            links.insert(links.end(), chain.begin(), chain.end());
            links.push_back(entry);
            // The link itself never joins chain; its place in the path is taken by its target's
            // components.
            resolved.pop_back();
            std::vector<std::string> targetParts;
            for (const auto& piece : std::filesystem::path(target))
                if (piece != "/" && !piece.empty())
                    targetParts.push_back(piece.string());
            // An absolute target restarts at the root: resolved empties and chain keeps only the
            // root entry, staying one longer than resolved.
            if (std::filesystem::path(target).is_absolute()) {
                resolved.clear();
                chain.resize(1);
            }
            // Pushed in reverse so the target's first component is walked next, ahead of whatever
            // followed the link.
            for (auto it = targetParts.rbegin(); it != targetParts.rend(); ++it)
                pending.push_back(*it);
            continue;
        }
        chain.push_back(entry);
    }

    // The file first, then its directories up to "/", then whatever the
    // links passed through.
    std::vector<const Visited*> order;
    // Checking the file first means its own problem is the one reported when several entries fail.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        order.push_back(&*it);
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        order.push_back(&*it);
    for (const Visited* entry : order)
        if (auto problem = problemWith(*entry))
            return CheckedPath{problem, {}};
    // The result holds no link component, since each link was replaced by its target during the
    // walk.
    return CheckedPath{std::nullopt, joined(resolved)};
}

CheckedPath ScriptRunner::checkProgram(const std::string& path)
{
    // In development mode the path is neither checked nor resolved and is started exactly as
    // given.
    if (Identity::isDevMode())
        return CheckedPath{std::nullopt, path};
    return checkPathComponents(path);
}

bool ScriptRunner::adoptedPolicyRunning() const
{
    // Without units no run outlives a daemon, so nothing counts as adopted.
    return units && units->policyRunning();
}

asio::awaitable<void> ScriptRunner::adoptedRunEnd(std::optional<std::string> runID,
                                                  std::optional<std::string> workflowID) const
{
    // Without units the coroutine ends at once.
    if (units)
        co_await units->adoptedEnd(std::move(runID), std::move(workflowID));
}

bool ScriptRunner::isExecutableFile(const std::string& path)
{
    struct stat info {};
    // stat follows links, so a link to an executable regular file passes; access checks X_OK
    // against the daemon's own ids.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> ScriptRunner::checkOwnership(const std::string& path)
{
    // Only the problem is kept; the resolved path is dropped.
    return checkProgram(path).problem;
}

// MARK: - Environments

std::map<std::string, std::string> ScriptRunner::environmentFor(const std::map<std::string, std::string>& given)
{
    // The given map is laid over PATH and LANG, so a caller's PATH replaces basePATH; an empty map
    // leaves just those two.
    std::map<std::string, std::string> environment{{"PATH", basePATH}, {"LANG", baseLANG}};
    for (const auto& [name, value] : given)
        environment[name] = value;
    return environment;
}

std::map<std::string, std::string> scriptEnvironment(const RunResult& result, const Dialog& dialog)
{
    // The fixed variables are always present; an absent optional value becomes an empty string
    // rather than a missing variable.
    std::map<std::string, std::string> environment{
        {"TALLOWICK_BUTTON", result.button.value_or("")},
        {"TALLOWICK_OUTCOME", std::string(rawValue(result.outcome))},
        {"TALLOWICK_USER", result.user.value_or("")},
        {"TALLOWICK_WORKFLOW", result.workflowID.value_or("")},
        {"TALLOWICK_RUN", result.runID},
        // The outcome of a time-out's press is that of a person's press.
        {"TALLOWICK_TIMED_OUT", result.timedOut ? "true" : "false"},
    };
    for (const auto& [fieldID, value] : result.fields) {
        // Secure is decided by id among the dialog's fields, so a value whose id matches no dialog
        // field is passed on.
        const bool secure = std::any_of(dialog.fields.begin(), dialog.fields.end(), [&](const Field& field) {
            return field.id == fieldID && field.type == FieldType::secure;
        });
        if (secure)
            continue;
        // A name with "=" or NUL would forge another variable.
        if (fieldID.find('=') != std::string::npos || fieldID.find('\0') != std::string::npos)
            continue;
        // Ids that give the same uppercased name share one variable, and the map's order decides
        // which value stays: the later key overwrites the earlier.
        environment["TALLOWICK_FIELD_" + uppercased(fieldID)] = value;
    }
    return environment;
}

TemplateTable templateContext(const std::map<std::string, std::string>& environment)
{
    static constexpr std::string_view prefix = "TALLOWICK_FIELD_";
    TemplateTable table;
    // Example: TALLOWICK_FIELD_NAME becomes field.NAME; the length test comes first so compare
    // never reads past a shorter name.
    for (const auto& [name, value] : environment)
        if (name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0)
            table["field." + name.substr(prefix.size())] = value;
    return table;
}

// MARK: - Running

asio::awaitable<ProcessOutput> ScriptRunner::run(Script script, std::map<std::string, std::string> environment,
                                                 std::optional<std::string> runID,
                                                 std::optional<std::string> workflowID, ScriptPurpose purpose) const
{
    // Nothing ran when systemd did not start the unit (ScriptUnits::run
    // made sure), so trying again never runs the script twice.
    for (std::size_t tried = 1;; ++tried) {
        // The wait comes after the try block because C++ allows no co_await inside a catch
        // handler. Only ScriptUnitStartError is retried; any other error ends run() at once.
        try {
            co_return co_await runOnce(script, environment, runID, workflowID, purpose);
        } catch (const ScriptUnitStartError&) {
            // With {10, 60}: try 1 fails and waits 10 s, try 2 fails and waits 60 s, and when try
            // 3 fails tried is 3 > 2, so the error is rethrown; an empty list means no retry.
            if (tried > startRetrySeconds.size())
                throw;
        }
        // Here tried runs from 1 to the list's size, so the index is always in range.
        const double delay = startRetrySeconds[tried - 1];
        logger().log(LogLevel::notice, LogCategory::action,
                     "Script '" + script.id + "' is tried again in " + std::to_string(static_cast<int>(delay)) +
                         " s (try " + std::to_string(tried + 1) + " of " +
                         std::to_string(startRetrySeconds.size() + 1) + ")",
                     workflowID, runID);
        // The timer runs on the coroutine's own executor, so the wait blocks no thread.
        asio::steady_timer wait(co_await asio::this_coro::executor);
        wait.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(delay)));
        co_await wait.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<ProcessOutput> ScriptRunner::runOnce(Script script, std::map<std::string, std::string> environment,
                                                     std::optional<std::string> runID,
                                                     std::optional<std::string> workflowID,
                                                     ScriptPurpose purpose) const
{
    // Refused before any path is checked, file written or folder prepared.
    if (script.runAs == ScriptRunAs::user)
        throw ScriptError::wrongContext(script.id);
    std::map<std::string, std::string> fullEnvironment = environmentFor(environment);

    std::string program;
    std::optional<CheckedPath> checked;
    // The path is checked before any unit folder is prepared, so a refused path leaves nothing to
    // clean up, and the checked, resolved path is what gets started.
    if (script.path) {
        checked = checkProgram(*script.path);
        if (checked->problem)
            throw ScriptError::insecurePath(*checked->problem);
        program = checked->resolved;
    }
    // A unit's run has a folder of its own, which holds an inline script
    // too; a child's inline script goes to the private "tmp" folder.
    RemoveOnExit temporary;
    std::optional<std::filesystem::path> unitFolder;
    // From here temporary owns the folder, so an error while writing the inline script or
    // expanding arguments removes it.
    if (units) {
        unitFolder = units->prepare(DetachedRunRequest::Kind::script);
        temporary.file = unitFolder;
    }
    if (!script.path) {
        std::string body = script.content.value_or("");
        // rfind at position 0 only tests whether the body starts with "#!"; a body without it gets
        // /bin/sh, and missing content becomes a script of that single line.
        if (body.rfind("#!", 0) != 0)
            body = "#!/bin/sh\n" + body;
        const std::filesystem::path file = writeInlineScript(unitFolder ? *unitFolder : paths.tmp(), body);
        // A script inside the unit folder goes with the folder; only a file in tmp needs removing
        // on its own.
        if (!unitFolder)
            temporary.file = file;
        program = file.string();
    }

    Log& log = logger();
    log.log(LogLevel::info, LogCategory::action, "Running script '" + script.id + "' as root", workflowID, runID);

    // Arguments are expanded from the caller's TALLOWICK_FIELD_ variables, each available as
    // field.<NAME>.
    const TemplateTable context = templateContext(environment);
    std::vector<std::string> arguments;
    arguments.reserve(script.arguments.size());
    for (const std::string& argument : script.arguments)
        arguments.push_back(Template::expand(argument, context));

    ProcessOutput output;
    if (unitFolder) {
        DetachedRunRequest request{program, std::move(arguments), std::move(fullEnvironment),
                                   static_cast<double>(script.timeoutSeconds), timing,
                                   {DetachedRunRequest::Kind::script, script.id, runID, workflowID}};
        // The run removes its folder from here on.
        temporary.file.reset();
        // running is created outside the try, so only failures while awaiting it are logged here;
        // both kinds are logged and rethrown, and run() retries the start error.
        auto running = units->run(*unitFolder, std::move(request), &log);
        try {
            output = co_await std::move(running);
        } catch (const ScriptUnitStartError& error) {
            log.log(LogLevel::error, LogCategory::action, error.what(), workflowID, runID);
            throw;
        } catch (const ScriptUnitError& error) {
            log.log(LogLevel::error, LogCategory::action,
                    "Script '" + script.id + "' ended without a result: " + error.what(), workflowID, runID);
            throw;
        }
    } else {
        // Without units the script is a child of the daemon, and a temporary file in tmp is
        // removed when this coroutine ends.
        output = co_await ProcessRunner::run(program, std::move(arguments), std::move(fullEnvironment),
                                             static_cast<double>(script.timeoutSeconds), timing);
    }
    // Reached only when a result came back; the catches above log unit failures, and a child run
    // that throws is not logged here.
    logScriptEnd(log, script.id, output, workflowID, runID, purpose);
    co_return output;
}

asio::awaitable<std::int32_t> ScriptRunner::jamfPolicy(std::string event, std::string jamfBinary,
                                                       std::optional<std::string> runID,
                                                       std::optional<std::string> workflowID) const
{
    Log& log = logger();
    // Missing, not executable and unsafe all report 127, the shell's status for a command not
    // found, so callers cannot tell them apart by status.
    auto notFound = [&] {
        log.log(LogLevel::error, LogCategory::action,
                "Jamf binary not found at " + jamfBinary + "; cannot run policy event '" + event + "'", workflowID,
                runID);
    };
    // The executable test comes first, so a missing binary gets only the not-found line, and an
    // unsafe one has its problem logged before it.
    if (!isExecutableFile(jamfBinary)) {
        notFound();
        co_return 127;
    }
    const CheckedPath checked = checkProgram(jamfBinary);
    if (checked.problem) {
        log.log(LogLevel::error, LogCategory::action, "Refusing to run the Jamf binary: " + *checked.problem,
                workflowID, runID);
        notFound();
        co_return 127;
    }

    log.log(LogLevel::info, LogCategory::action, "jamf policy -event " + event, workflowID, runID);
    // output stays empty when anything throws, a failed start included, so every exception becomes
    // status 1 with its text logged.
    std::optional<ProcessOutput> output;
    std::string failure;
    try {
        std::vector<std::string> arguments{std::string("policy"), std::string("-event"), event};
        if (units) {
            const std::filesystem::path folder = units->prepare(DetachedRunRequest::Kind::policy);
            // The policy gets policyEnvironment, not environmentFor, so it inherits the daemon's
            // variables minus those of its unit.
            DetachedRunRequest request{checked.resolved, std::move(arguments), policyEnvironment(), policyTimeoutSeconds,
                                       timing, {DetachedRunRequest::Kind::policy, event, runID, workflowID}};
            auto running = units->run(folder, std::move(request), &log);
            output = co_await std::move(running);
        } else {
            output = co_await ProcessRunner::run(checked.resolved, std::move(arguments), policyEnvironment(),
                                                 policyTimeoutSeconds, timing);
        }
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!output) {
        log.log(LogLevel::error, LogCategory::action, "jamf policy failed: " + failure, workflowID, runID);
        co_return 1;
    }
    logPolicyEnd(log, event, *output, workflowID, runID);
    co_return output->status;
}

void ScriptRunner::logScriptEnd(Log& log, const std::string& scriptID, const ProcessOutput& output,
                                const std::optional<std::string>& workflowID, const std::optional<std::string>& runID,
                                ScriptPurpose purpose)
{
    // A test that says no has done its work; one that ran out of time gave
    // no answer.
    const bool answered = output.status == 0 || (purpose == ScriptPurpose::test && !output.timedOut);
    log.log(answered ? LogLevel::info : LogLevel::error, LogCategory::action,
            "Script '" + scriptID + "' exited " + std::to_string(output.status) + (output.timedOut ? " (timed out)" : ""),
            workflowID, runID);
    if (!output.stdout.empty())
        log.log(LogLevel::debug, LogCategory::action, "stdout: " + output.stdout, workflowID, runID);
    if (!output.stderr.empty())
        log.log(LogLevel::debug, LogCategory::action, "stderr: " + output.stderr, workflowID, runID);
}

void ScriptRunner::logPolicyEnd(Log& log, const std::string& event, const ProcessOutput& output,
                                const std::optional<std::string>& workflowID, const std::optional<std::string>& runID)
{
    // Only standard output is logged for a policy; its standard error is left out.
    log.log(output.status == 0 ? LogLevel::info : LogLevel::error, LogCategory::action,
            "jamf policy -event " + event + " exited " + std::to_string(output.status), workflowID, runID);
    if (!output.stdout.empty())
        log.log(LogLevel::debug, LogCategory::action, output.stdout, workflowID, runID);
}

void ScriptRunner::logDetachedEnd(Log& log, const DetachedRunRequest::Label& label,
                                  const std::optional<DetachedRunResult>& result)
{
    const bool policy = label.kind == DetachedRunRequest::Kind::policy;
    // Three cases: a result with output logs as a live run would, with a script judged as an
    // action since no purpose is passed; a result without output means the program could not
    // start; no result means the unit ended without writing one.
    if (result && result->output) {
        if (policy)
            logPolicyEnd(log, label.name, *result->output, label.workflowID, label.runID);
        else
            logScriptEnd(log, label.name, *result->output, label.workflowID, label.runID);
    } else if (result) {
        // A script that could not start leaves no line, as at any time.
        if (policy)
            log.log(LogLevel::error, LogCategory::action,
                    "jamf policy failed: " + std::string(ProcessRunnerError::launchFailed(result->launchFailure).what()),
                    label.workflowID, label.runID);
    } else {
        log.log(LogLevel::error, LogCategory::action,
                (policy ? "jamf policy -event " + label.name : "Script '" + label.name + "'") +
                    " ended without a result: its unit was stopped, or the machine restarted, while it ran",
                label.workflowID, label.runID);
    }
}

} // namespace tallowick
