/*
 * Builds the command line on CLI11, parses it and runs the chosen command. Each command has a
 * declaring function in commandDeclarations that adds its options into a Declarations record and
 * registers a run closure. runParsed later runs the closure of whichever subcommand parsed.
 * runTallowickCLI first tries a reduced parser that declares only the commands whose words appear
 * in argv. When that gives no clean single command, the full command line is declared and parsed,
 * with failure messages extended by "Did you mean" suggestions built from describe's model, the
 * same model completion scripts use.
 */
#include "tallowick_cli/TallowickCLI.hpp"

#include "TallowickKit/System/Identity.hpp"
#include "TallowickKit/System/UUID.hpp"
#include "tallowick_cli/CommandLineModel.hpp"
#include "tallowick_cli/CommandOptions.hpp"
#include "tallowick_cli/CommandSupport.hpp"
#include "tallowick_cli/Completion.hpp"
#include "tallowick_cli/DaemonBridge.hpp"
#include "tallowick_cli/DoctorCommand.hpp"
#include "tallowick_cli/LogsCommand.hpp"
#include "tallowick_cli/PreviewHelper.hpp"
#include "tallowick_cli/ResultCommand.hpp"
#include "tallowick_cli/SchemaCommand.hpp"
#include "tallowick_cli/ShowCommand.hpp"
#include "tallowick_cli/StatusCommand.hpp"
#include "tallowick_cli/Suggestions.hpp"
#include "tallowick_cli/ValidateCommand.hpp"
#include "tallowick_cli/VersionCommand.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace tallowick::cli {
namespace {

constexpr const char* rootAbstract = "Show MDM-driven dialogs and manage Tallowick workflows.";
// Ends show's footer and starts the root's, so both help pages list the same codes.
constexpr const char* showExitCodes =
    "Exit codes (show): 0 primary button, 2 secondary, 3 other button, 4 timeout, 5 dismissed,\n"
    "6 deferred, 10 no console user, 20 not permitted, 30 invalid config, 40 media unavailable,\n"
    "50 daemon unreachable.\n";
constexpr const char* developmentNote =
    "Set TALLOWICK_DEV=1 to talk to a development daemon running as the current user.";
// What a script reads of show's answer; the full account is in
// docs/scripting.md and the manual page.
constexpr const char* showAnswer =
    "Prints the answer as one JSON object (keys without a value are left out):\n"
    "  runID, dialogID, user     the run, the dialog's ID, who saw it\n"
    "  outcome                   button, timeout, dismissed, deferred, cancelled or error\n"
    "  button                    the ID of the button that ended it (button1, button2, button3)\n"
    "  timedOut                  true when nobody answered: the timeout ended it, by itself or\n"
    "                            by pressing --timeout-button (outcome button, that button's code)\n"
    "  fields                    the values entered, by field ID\n"
    "  deferMinutes, deferredUntil  a deferral's length and end\n"
    "  presentedAt, respondedAt  when it was shown and answered (UTC)\n"
    "  message                   why an error outcome failed\n"
    "  exitCode                  the exit code below\n";
constexpr const char* showRefusals =
    "A secondary or cancel button exits 2, a destructive one 3; any other failure exits 1 with a\n"
    "message. Refusals (1, 10, 20, 30, 50) print no JSON, only a message on standard error.";
constexpr const char* resultDiscussion =
    "Prints the finished run's JSON, as show does, and exits with its exit code; a run not\n"
    "answered yet prints \"pending\" and exits 7. runID is the whole ID show --no-wait printed;\n"
    "log lines show only its first eight characters.";

// The status for an unexpected exception from a command, matching the "any other failure exits 1"
// of showRefusals.
constexpr int internalErrorStatus = 1;

// Built when a command that offers them is declared, not at every start.
const std::vector<std::string>& dialogStyleValues() {
    static const std::vector<std::string> values{"window", "fullscreen", "banner", "loginwindow"};
    return values;
}
const std::vector<std::string>& priorityValues() {
    static const std::vector<std::string> values{"low", "normal", "high", "critical"};
    return values;
}
const std::vector<std::string>& dialogSizeValues() {
    static const std::vector<std::string> values{"compact", "regular", "large"};
    return values;
}

// Everything the registration declared, beyond what the parser itself keeps.
struct Declarations {
    // These are the targets the parser writes into, and the runner closures capture references to
    // them. The record must therefore outlive both the parser and the closures, which is why both
    // callers declare it before the CLI::App.
    ShowOptions show;
    WorkflowOptions trigger;
    StatusOptions status;
    ResultOptions result;
    WorkflowOptions reset;
    WorkflowOptions complete;
    ValidateOptions validate;
    PreviewOptions preview;
    // Used by preview; when it is empty, execPreviewHelper is called with argc and argv, which is
    // why they are kept.
    PreviewRunner previewRunner;
    int argc = 0;
    char** argv = nullptr;
    LogsOptions logs;
    std::string completionShell;

    // How a shell completes the value of an option or positional.
    struct Completion {
        ValueCompletion kind = ValueCompletion::none;
        std::vector<std::string> values;
    };
    // Keyed by the parser's own option pointers, which describe looks up; an option without an
    // entry completes as none.
    std::map<const CLI::Option*, Completion> completions;
    // One closure per declared subcommand, in declaration order; runParsed runs the first whose
    // command parsed.
    std::vector<std::pair<CLI::App*, std::function<void()>>> runners;
};

// Runs a command that returns its exit status: any status but 0 ends the
// process with it, after what the command printed.
void endWith(int status) {
    // ExitStatusError carries the status up to runParsed, which returns it instead of printing an
    // error.
    if (status != 0)
        throw ExitStatusError(status);
}

// The one list serves two purposes: it rejects other values at parse time and is offered to the
// completion script.
void listValues(Declarations& d, CLI::Option* option, const std::vector<std::string>& values) {
    // The parser compares exactly: "Window" is not a style.
    option->check(CLI::IsMember(values));
    d.completions[option] = {ValueCompletion::list, values};
}

void fileValue(Declarations& d, CLI::Option* option) {
    d.completions[option] = {ValueCompletion::file, {}};
}

CLI::App* addCommand(CLI::App& app, Declarations& d, const std::string& word,
                     const std::string& abstract, std::function<void()> run) {
    // The subcommand is paired with its closure so that runParsed can ask it whether it parsed.
    CLI::App* command = app.add_subcommand(word, abstract);
    d.runners.emplace_back(command, std::move(run));
    return command;
}

void declareShow(CLI::App& app, Declarations& d) {
    ShowOptions& o = d.show;
    // The closure captures o, a reference into d, so the parsed values are read when it runs, not
    // when it is declared.
    CLI::App* c = addCommand(app, d, "show", "Show a one-off dialog and print the result as JSON.",
                             [&o] { endWith(runShow(o, std::cout)); });
    fileValue(d, c->add_option("--config", o.config, "Dialog definition file (JSON or plist)."));
    c->add_option("--json", o.json, "Dialog definition as inline JSON.");
    c->add_option("--title", o.title);
    c->add_option("--subtitle", o.subtitle);
    c->add_option("--message", o.message, "Message (Markdown).");
    c->add_option("--icon", o.icon, "Icon: sf:<symbol>, a file path or an https URL.");
    listValues(d, c->add_option("--style", o.style, "window | fullscreen | banner | loginwindow"),
               dialogStyleValues());
    listValues(d, c->add_option("--priority", o.priority, "low | normal | high | critical"),
               priorityValues());
    // Sizes are checked but offer no completion list.
    c->add_option("--size", o.size, "compact | regular | large")
        ->check(CLI::IsMember(dialogSizeValues()));
    c->add_option("--button1", o.button1, "Primary button label (default OK).");
    c->add_option("--button2", o.button2, "Secondary button label.");
    c->add_option("--button3", o.button3, "Third button label.");
    c->add_option("--timeout", o.timeout, "Seconds until the dialog times out.");
    c->add_option("--timeout-button", o.timeoutButton,
                  "Button ID to 'press' on timeout (button1/button2/button3).");
    c->add_flag("--no-wait", o.noWait, "Queue the dialog and return its run ID immediately.");
    c->footer(std::string(showAnswer) + showExitCodes + showRefusals);
}

// trigger, reset and complete: one request naming the workflow, and only a
// refusal is worth reporting. A trigger or completion may start OnComplete
// actions that outlast a restart of the daemon: it waits for them across
// one, as a waiting show does.
template <class Request>
void declareWorkflowCommand(CLI::App& app, Declarations& d, WorkflowOptions& o,
                            const std::string& word, const std::string& abstract) {
    // word is captured by value because the parameter is a reference that does not outlive the
    // declaration, while the closure needs it for its message.
    CLI::App* c = addCommand(app, d, word, abstract, [&o, word] {
        // Chosen at compile time per request type: one with a requestID member gets a fresh UUID
        // and waits under it; one without is sent once through sendExpectingSuccess.
        if constexpr (requires(Request r) { r.requestID; }) {
            Request request{o.workflowID, randomUUID()};
            // Copied before the request is moved into the DaemonRequest.
            const std::string requestID = *request.requestID;
            sendWaitingWorkflowRequest(DaemonRequest(std::move(request)), requestID,
                                       "the " + word + " of workflow '" + o.workflowID + "'");
        } else {
            sendExpectingSuccess(Request{o.workflowID});
        }
    });
    // A missing workflow ID is a parse error, not a request.
    c->add_option("workflowID", o.workflowID)->required();
}

void declareStatus(CLI::App& app, Declarations& d) {
    StatusOptions& o = d.status;
    CLI::App* c = addCommand(app, d, "status", "Show workflow state.",
                             [&o] { endWith(runStatus(o, std::cout)); });
    // Optional: without it, the Status request and the --ea lookup cover every workflow.
    c->add_option("workflowID", o.workflowID);
    c->add_flag("--json", o.json, "Print JSON.");
    c->add_flag("--ea", o.ea, "Print <result>…</result> for a Jamf Extension Attribute.");
}

void declareResult(CLI::App& app, Declarations& d) {
    // Captures d as a whole and reads d.result only when the command runs.
    CLI::App* c = addCommand(app, d, "result", "Get the result of a run started with --no-wait.",
                             [&d] { endWith(runResult(d.result, std::cout)); });
    c->add_option("runID", d.result.runID)->required();
    c->footer(resultDiscussion);
}

void declareValidate(CLI::App& app, Declarations& d) {
    ValidateOptions& o = d.validate;
    CLI::App* c = addCommand(
        app, d, "validate", "Validate a dialog, config file (JSON/plist) or .mobileconfig profile.",
        [&o] { endWith(runValidate(o, std::cout)); });
    c->footer("A folder, or several files, is checked as one managed set, merged as the daemon merges it:\n"
              "a folder's files named com.copperfen.Tallowick[.NAME].plist or .json, and each file given\n"
              "under its own name (a file named otherwise counts as com.copperfen.Tallowick, first given first).");
    // Several files or folders collect into o.files, and each completes as a file.
    fileValue(d, c->add_option("file", o.files, "A file, a folder, or several of them.")->required());
    c->add_flag("--json", o.json, "Print issues as JSON.");
}

void declarePreview(CLI::App& app, Declarations& d) {
    PreviewOptions& o = d.preview;
    CLI::App* c =
        addCommand(app, d, "preview", "Preview a dialog locally (actions are logged, not executed).",
                   [&d] {
                       // Without an injected runner, execPreviewHelper is handed the original
                       // arguments; a runner's non-zero status becomes the exit status.
                       if (!d.previewRunner)
                           execPreviewHelper(d.argc, d.argv);
                       if (int status = d.previewRunner(d.preview); status != 0)
                           throw ExitStatusError(status);
                   });
    fileValue(d,
              c->add_option("file", o.file, "Dialog, config file or .mobileconfig profile.")->required());
    c->add_option("--dialog", o.dialog, "Dialog ID (when the file has several).");
    c->add_option("--workflow", o.workflow, "Workflow ID: preview the dialog of a stage.");
    c->add_option("--stage", o.stage, "Stage index, 0 for the first (with --workflow).");
    fileValue(d, c->add_option("--snapshot", o.snapshot,
                               "Write a PNG snapshot instead of showing a window."));
    c->add_flag("--dark", o.dark, "Render the snapshot in dark mode.");
    listValues(d,
               c->add_option("--style", o.style,
                             "Override the style (window, fullscreen, banner, loginwindow)."),
               dialogStyleValues());
    c->add_option("--language", o.language,
                  "Language for multi-language texts, e.g. de (default: your preferred languages).");
    c->add_flag("--show-validation", o.showValidation,
                "Snapshot only: show validation messages for the current (empty/default) field "
                "values.");
    c->add_flag("--sample-data", o.sampleData,
                "Fill {{placeholders}} with neutral sample values instead of this computer's data (for "
                "documentation).");
}

void declareLogs(CLI::App& app, Declarations& d) {
    LogsOptions& o = d.logs;
    CLI::App* c = addCommand(app, d, "logs", "Show Tallowick logs (journal + file log).",
                             [&o] { endWith(runLogs(o)); });
    c->add_option("--last", o.last, "Time range for the journal, e.g. 1h, 30m, 2d.");
    c->add_flag("--follow", o.follow, "Stream new log entries.");
    c->add_flag("--file", o.file, "Print the file log instead of the journal.");
}

// The commands in their declared order, each with its command word.
struct CommandDeclaration {
    const char* word;
    void (*declare)(CLI::App& app, Declarations& d);
};

// The array order is the order the subcommands are added, so it sets the help listing, the
// completion model and the first-declared winner on a suggestion tie. Captureless lambdas convert
// to the declare function pointer.
const CommandDeclaration commandDeclarations[] = {
    {"show", declareShow},
    {"trigger",
     [](CLI::App& app, Declarations& d) {
         declareWorkflowCommand<DaemonRequest::Trigger>(app, d, d.trigger, "trigger",
                                                        "Fire the manual trigger of a workflow.");
     }},
    {"status", declareStatus},
    {"result", declareResult},
    {"reset",
     [](CLI::App& app, Declarations& d) {
         declareWorkflowCommand<DaemonRequest::Reset>(app, d, d.reset, "reset", "Clear a workflow's state (root).");
     }},
    {"complete",
     [](CLI::App& app, Declarations& d) {
         declareWorkflowCommand<DaemonRequest::Complete>(app, d, d.complete, "complete",
                                                         "Mark a workflow as completed (root).");
     }},
    {"validate", declareValidate},
    {"schema",
     [](CLI::App& app, Declarations& d) {
         addCommand(app, d, "schema", "Print the JSON Schema of configuration documents.",
                    [] { runSchema(std::cout); });
     }},
    {"preview", declarePreview},
    {"logs", declareLogs},
    {"doctor",
     [](CLI::App& app, Declarations& d) {
         addCommand(app, d, "doctor", "Check installation and configuration health.",
                    [] { endWith(runDoctor(std::cout)); });
     }},
    {"reload",
     [](CLI::App& app, Declarations& d) {
         addCommand(app, d, "reload", "Reload the managed configuration now.",
                    [] { sendExpectingSuccess(DaemonRequest::Reload{}); });
     }},
    {"version",
     [](CLI::App& app, Declarations& d) {
         addCommand(app, d, "version", "Print version information.", [] { runVersion(std::cout); });
     }},
};

// Which commands a parser is told about: every one, or only those whose word
// appears among the arguments.
class CommandSelection {
public:
    static CommandSelection all() { return CommandSelection(); }
    // Every argument counts as a possible word, option values included: "show --title status"
    // declares both show and status, one command too many but still parsable. The words are views
    // into argv.
    static CommandSelection namedIn(int argc, char** argv) {
        CommandSelection selection;
        selection.everyCommand_ = false;
        for (int i = 1; i < argc; ++i)
            selection.words_.emplace_back(argv[i]);
        return selection;
    }

    bool includes(std::string_view word) const {
        return everyCommand_ || std::find(words_.begin(), words_.end(), word) != words_.end();
    }
    // False when no argument is a command word, such as "--help" alone or a misspelled command;
    // runNamedCommand then leaves the call to the full parser.
    bool namesAny() const {
        for (const CommandDeclaration& command : commandDeclarations)
            if (includes(command.word))
                return true;
        return false;
    }

private:
    CommandSelection() = default;

    bool everyCommand_ = true;
    std::vector<std::string_view> words_;
};

void declareCommands(CLI::App& app, Declarations& d, const CommandSelection& selection) {
    for (const CommandDeclaration& command : commandDeclarations)
        if (selection.includes(command.word))
            command.declare(app, d);
}

CommandLineCommand describe(const CLI::App& app, const Declarations& d) {
    CommandLineCommand command;
    command.name = app.get_name();
    command.abstract = app.get_description();
    // Positionals become positional entries. Each long name becomes its own "--" entry, taking a
    // value when the option expects more than zero arguments, which flags do not; short names are
    // not listed.
    for (const CLI::Option* option : app.get_options()) {
        auto found = d.completions.find(option);
        Declarations::Completion completion =
            found == d.completions.end() ? Declarations::Completion{} : found->second;
        if (option->get_positional()) {
            command.positionals.push_back({option->get_name(), option->get_description(), completion.kind});
            continue;
        }
        for (const std::string& name : option->get_lnames()) {
            command.options.push_back({"--" + name, option->get_description(),
                                       option->get_expected_max() > 0, completion.kind,
                                       completion.values});
        }
    }
    return command;
}

CommandLineModel describe(const CLI::App& app, const Declarations& d, const std::string& program) {
    CommandLineModel model;
    model.root = describe(app, d);
    model.root.name = program;
    // The accept-all filter returns every declared subcommand, while the unfiltered form returns
    // only the parsed ones.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        model.subcommands.push_back(describe(*sub, d));
    return model;
}

// Suggestions for what the parser could not place: option names of the
// command they were given to, command words at the root.
std::string suggestions(const CLI::App& app, const CommandLineModel& model) {
    // The "=value" part is cut before matching: "--titel=Hi" is compared as "--titel" and gives
    // "Did you mean '--title'?".
    std::string text;
    auto suggest = [&text](const std::string& typed, const std::vector<std::string>& candidates) {
        std::string name = typed.substr(0, typed.find('='));
        if (auto match = closestMatch(name, candidates))
            text += "Did you mean '" + *match + "'?\n";
    };
    auto optionNames = [](const CommandLineCommand& command) {
        std::vector<std::string> names;
        for (const CommandLineOption& option : command.options)
            names.push_back(option.name);
        return names;
    };
    const CLI::App* selected = nullptr;
    const CommandLineCommand* selectedModel = nullptr;
    // get_subcommands() without a filter lists the parsed subcommands; each is paired with its
    // model entry by name.
    for (const CLI::App* sub : app.get_subcommands()) {
        for (const CommandLineCommand& command : model.subcommands) {
            if (command.name == sub->get_name()) {
                selected = sub;
                selectedModel = &command;
            }
        }
    }
    std::vector<std::string> words;
    for (const CommandLineCommand& command : model.subcommands)
        words.push_back(command.name);
    for (const std::string& extra : app.remaining()) {
        // rfind("-", 0) == 0 tests for a leading dash. Root dashed extras are matched against root
        // options, and bare words against command words only when no command parsed.
        if (extra.rfind("-", 0) == 0)
            suggest(extra, optionNames(model.root));
        else if (!selected)
            suggest(extra, words);
    }
    if (selected)
        for (const std::string& extra : selected->remaining())
            if (extra.rfind("-", 0) == 0)
                suggest(extra, optionNames(*selectedModel));
    return text;
}

constexpr const char* programName = "tallowick";

// The root's own options, the selected commands and the root's discussion.
void declareRoot(CLI::App& app, Declarations& d, const CommandSelection& selection) {
    // Extras are collected instead of rejected at once, so that a mistyped
    // word or option can be answered with a suggestion.
    app.allow_extras();
    app.set_version_flag("--version", std::string(Identity::version));
    // Because of the IsMember check, only a name from shellNames() reaches shellNamed in
    // runParsed.
    listValues(d,
               app.add_option("--generate-completion-script", d.completionShell,
                              "Print a completion script for bash, zsh or fish."),
               shellNames());
    declareCommands(app, d, selection);
    // Set after the subcommands exist: they would inherit it otherwise.
    app.footer(std::string(showExitCodes) + developmentNote);
}

// Does what a parsed command line asks: a completion script, the selected
// command, or the root's help. Returns the exit status.
int runParsed(const CLI::App& app, const Declarations& d) {
    try {
        // A completion request wins over any command, and root help is printed when nothing was
        // selected.
        if (!d.completionShell.empty()) {
            std::cout << completionScript(describe(app, d, programName), *shellNamed(d.completionShell));
            return 0;
        }
        // A runner that returns normally means status 0; a non-zero status arrives as
        // ExitStatusError.
        for (const auto& [command, run] : d.runners) {
            if (command->parsed()) {
                run();
                return 0;
            }
        }
        std::cout << app.help();
        return 0;
    } catch (const ExitStatusError& status) {
        return status.status();
    } catch (const std::exception& error) {
        std::cerr << "tallowick: " << error.what() << '\n';
        return internalErrorStatus;
    }
}

void prepare(Declarations& d, int argc, char** argv, PreviewRunner preview) {
    d.previewRunner = std::move(preview);
    d.argc = argc;
    d.argv = argv;
}

bool selectedCommand(const CLI::App& app) {
    // The unfiltered get_subcommands() lists only the subcommands that parsed.
    return !app.get_subcommands().empty();
}

// Most calls name one command and parse cleanly. For them the parser is told
// only about the commands named on the line: declaring every other command's
// options was most of what a start cost. A line that asks for more (help, the
// version flag, completion, no command) or does not parse gets nothing here
// and is answered by the whole declaration, as it always was.
std::optional<int> runNamedCommand(int argc, char** argv, const PreviewRunner& preview) {
    // Nothing runs before the parse succeeds, so returning nullopt here never leaves a command
    // half done. Once runParsed is reached, its status is final and the full parser does not run
    // the command again.
    const CommandSelection selection = CommandSelection::namedIn(argc, argv);
    if (!selection.namesAny())
        return std::nullopt;
    Declarations d;
    prepare(d, argc, argv, preview);
    CLI::App app{rootAbstract, programName};
    declareRoot(app, d, selection);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError&) {
        // Help requests also arrive here as a ParseError and are left to the full parser, which
        // declares every command.
        return std::nullopt;
    }
    // Leftover extras, a completion request or no parsed command each need the full declaration,
    // for suggestions, the whole model or root help.
    if (!app.remaining(true).empty() || !d.completionShell.empty() || !selectedCommand(app))
        return std::nullopt;
    return runParsed(app, d);
}

} // namespace

int runTallowickCLI(int argc, char** argv, PreviewRunner preview) {
    // preview is only copied into the reduced attempt, which may return nullopt; it is moved only
    // into the full one.
    if (std::optional<int> status = runNamedCommand(argc, argv, preview))
        return *status;

    Declarations d;
    prepare(d, argc, argv, std::move(preview));
    CLI::App app{rootAbstract, programName};
    declareRoot(app, d, CommandSelection::all());
    // Suggestions come from a model of the whole application and sit between the parser's message
    // and the help hint.
    app.failure_message([&app, &d](const CLI::App* failed, const CLI::Error& error) {
        return std::string(error.what()) + "\n" + suggestions(*failed, describe(app, d, programName)) +
               "Run with --help for more information.\n";
    });
    try {
        app.parse(argc, argv);
        // allow_extras stops the parser from rejecting extras, so they are turned into an
        // ExtrasError here; remaining(true) includes the subcommands' extras, which lets the
        // failure message suggest for them too.
        if (std::vector<std::string> extras = app.remaining(true); !extras.empty())
            throw CLI::ExtrasError(programName, extras);
    } catch (const CLI::ParseError& error) {
        // Help and version land here too, with status 0.
        return app.exit(error);
    }
    return runParsed(app, d);
}

} // namespace tallowick::cli
