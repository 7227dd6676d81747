/*
 * Turns a CommandLineModel into a shell completion script for bash, zsh or fish, chosen by
 * completionScript. Each writer walks the root's options first, then the subcommands in model
 * order, and streams the script text into an ostringstream. The quoting helpers (posixQuoted,
 * fishQuoted, zshEscaped, oneLine) keep help texts, abstracts and value lists inside the shell
 * word or field they are written into. shellNames and shellNamed give the shell names that are
 * accepted, and no state is kept between calls.
 */
#include "tallowick_cli/Completion.hpp"

#include <sstream>

namespace tallowick::cli {
namespace {

// Shell function names may not contain '-'.
std::string functionName(const std::string& program) {
    // Example: a program named "tallowick-beta" gives "_tallowick_beta".
    std::string name = "_" + program;
    for (char& c : name)
        if (c == '-')
            c = '_';
    return name;
}

// Words are joined with single spaces, so {"light", "dark"} gives "light dark"; an empty list
// gives an empty string. The result is used as a compgen -W word list and as a zsh or fish value
// list.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty())
            out += ' ';
        out += w;
    }
    return out;
}

// A single-quoted word for bash and zsh.
std::string posixQuoted(std::string_view text) {
    // Each quote ends the quoted word, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'; inside single quotes bash and zsh treat no other character specially.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A single-quoted word for fish, where backslash and quote are escaped.
std::string fishQuoted(std::string_view text) {
    // Example: a'b\c becomes 'a\'b\\c'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "'";
}

// Help texts are one line in every shell's description column.
std::string oneLine(std::string_view text) {
    // Each newline, carriage return or tab is replaced by one space, so the length stays the same.
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return out;
}

// Text inside the brackets and after the colons of a zsh _arguments entry.
std::string zshEscaped(std::string_view text) {
    // oneLine runs first, so a line break never reaches _arguments. Example: "Path [dir]: x"
    // becomes "Path \[dir\]\: x".
    std::string out;
    for (char c : oneLine(text)) {
        if (c == '[' || c == ']' || c == ':' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::vector<std::string> optionNames(const CommandLineCommand& command) {
    std::vector<std::string> names;
    for (const CommandLineOption& option : command.options)
        names.push_back(option.name);
    return names;
}

std::vector<std::string> commandWords(const CommandLineModel& model) {
    std::vector<std::string> words;
    for (const CommandLineCommand& command : model.subcommands)
        words.push_back(command.name);
    return words;
}

// The bash case arms that complete the value after an option.
void bashValueCases(std::ostream& out, const CommandLineCommand& command) {
    // Value options with no list (file or none) are gathered here so that they can share a single
    // case arm.
    std::vector<std::string> free;
    for (const CommandLineOption& option : command.options) {
        if (!option.takesValue)
            continue;
        if (option.completion == ValueCompletion::list) {
            out << "        " << option.name << ")\n"
                << "          COMPREPLY=($(compgen -W " << posixQuoted(joined(option.values))
                << " -- \"$cur\")); return ;;\n";
        } else {
            free.push_back(option.name);
        }
    }
    // Example: --config and --json give one arm "--config|--json)" that returns with COMPREPLY
    // empty.
    if (!free.empty()) {
        std::string pattern;
        for (const std::string& name : free)
            pattern += (pattern.empty() ? "" : "|") + name;
        // Nothing offered: bash falls back to file names (-o default).
        out << "        " << pattern << ")\n          return ;;\n";
    }
}

std::string bashScript(const CommandLineModel& model) {
    // The script takes the first earlier word that names a subcommand as the command. An empty
    // command means the cursor is still at the root, where a word starting with a dash gets root
    // options and any other word gets subcommand names.
    const std::string fn = functionName(model.root.name);
    std::ostringstream out;
    out << "# bash completion for " << model.root.name << "\n"
        << fn << "() {\n"
        << "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
        << "  local prev=\"\"\n"
        << "  ((COMP_CWORD > 0)) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        << "  local command=\"\" i\n"
        << "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "    case \"${COMP_WORDS[i]}\" in\n"
        << "      " << [&] {
               std::string p;
               for (const std::string& w : commandWords(model))
                   p += (p.empty() ? "" : "|") + w;
               return p;
           }()
        << ") command=\"${COMP_WORDS[i]}\"; break ;;\n"
        << "    esac\n"
        << "  done\n"
        << "  COMPREPLY=()\n"
        << "  case \"$command\" in\n"
        << "    \"\")\n"
        << "      if [[ $cur == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W " << posixQuoted(joined(optionNames(model.root)))
        << " -- \"$cur\"))\n"
        << "      else\n"
        << "        COMPREPLY=($(compgen -W " << posixQuoted(joined(commandWords(model)))
        << " -- \"$cur\"))\n"
        << "      fi\n"
        << "      return ;;\n";
    // In each subcommand arm, the word before the cursor is checked first: after a value option
    // the arm returns before option names are offered. Otherwise option names are offered only for
    // a word starting with a dash.
    for (const CommandLineCommand& command : model.subcommands) {
        out << "    " << command.name << ")\n"
            << "      case \"$prev\" in\n";
        bashValueCases(out, command);
        out << "      esac\n"
            << "      if [[ $cur == -* ]]; then\n"
            << "        COMPREPLY=($(compgen -W " << posixQuoted(joined(optionNames(command)))
            << " -- \"$cur\"))\n"
            << "      fi\n"
            << "      return ;;\n";
    }
    // Registering with -o default makes bash offer file names whenever COMPREPLY is left empty.
    out << "  esac\n"
        << "}\n"
        << "complete -o default -F " << fn << " " << model.root.name << "\n";
    return out.str();
}

std::string zshOptionEntry(const CommandLineOption& option) {
    // Example: "--style" with help "Look" and list values {a, b} gives "--style[Look]:style:(a
    // b)". A value with no completion gets a space as its action, so nothing is offered.
    std::string entry = option.name;
    if (!option.help.empty())
        entry += "[" + zshEscaped(option.help) + "]";
    if (option.takesValue) {
        // The label drops the leading dashes: find_first_not_of on "--style" returns 2, which
        // leaves "style".
        std::string label = zshEscaped(option.name.substr(option.name.find_first_not_of('-')));
        entry += ":" + label + ":";
        if (option.completion == ValueCompletion::list)
            entry += "(" + joined(option.values) + ")";
        else if (option.completion == ValueCompletion::file)
            entry += "_files";
        else
            entry += " ";
    }
    return entry;
}

std::string zshPositionalEntry(const CommandLinePositional& positional, std::size_t index) {
    // zsh numbers positionals from 1, so the first positional, named file with file completion,
    // gives "1:file:_files".
    std::string entry = std::to_string(index + 1) + ":" + zshEscaped(positional.name) + ":";
    entry += positional.completion == ValueCompletion::file ? "_files" : " ";
    return entry;
}

std::string zshScript(const CommandLineModel& model) {
    const std::string fn = functionName(model.root.name);
    std::ostringstream out;
    out << "#compdef " << model.root.name << "\n\n"
        << fn << "() {\n"
        << "  local context state state_descr line\n"
        << "  typeset -A opt_args\n"
        << "  _arguments -C \\\n";
    // The "(- *)" prefix makes each root option exclude every other option and all later arguments
    // once it is given.
    for (const CommandLineOption& option : model.root.options)
        out << "    " << posixQuoted("(- *)" + zshOptionEntry(option)) << " \\\n";
    // The first word sets state to command. The rest set state to arguments, and the words array
    // is narrowed so that $words[1] is the subcommand.
    out << "    '1: :->command' \\\n"
        << "    '*:: :->arguments'\n"
        << "  case $state in\n"
        << "    command)\n"
        << "      local -a commands\n"
        << "      commands=(\n";
    for (const CommandLineCommand& command : model.subcommands)
        out << "        " << posixQuoted(command.name + ":" + oneLine(command.abstract)) << "\n";
    out << "      )\n"
        << "      _describe -t commands " << posixQuoted(model.root.name + " command")
        << " commands ;;\n"
        << "    arguments)\n"
        << "      case $words[1] in\n";
    for (const CommandLineCommand& command : model.subcommands) {
        out << "        " << command.name << ")\n"
            << "          _arguments";
        for (const CommandLineOption& option : command.options)
            out << " \\\n            " << posixQuoted(zshOptionEntry(option));
        for (std::size_t i = 0; i < command.positionals.size(); ++i)
            out << " \\\n            " << posixQuoted(zshPositionalEntry(command.positionals[i], i));
        out << " ;;\n";
    }
    out << "      esac ;;\n"
        << "  esac\n"
        << "}\n\n"
        << fn << " \"$@\"\n";
    return out.str();
}

std::string fishScript(const CommandLineModel& model) {
    const std::string& program = model.root.name;
    const std::string words = joined(commandWords(model));
    std::ostringstream out;
    // The -f line turns off file completion for the whole program. Files are then offered only
    // where a later line adds -F.
    out << "# fish completion for " << program << "\n"
        << "complete -c " << program << " -f\n";
    // Root options and subcommand names apply only while no subcommand word has been seen yet.
    const std::string atRoot = "-n " + fishQuoted("not __fish_seen_subcommand_from " + words);
    for (const CommandLineOption& option : model.root.options)
        out << "complete -c " << program << " " << atRoot << " -l "
            << option.name.substr(option.name.find_first_not_of('-')) << " -d "
            << fishQuoted(oneLine(option.help)) << "\n";
    for (const CommandLineCommand& command : model.subcommands)
        out << "complete -c " << program << " " << atRoot << " -a " << command.name << " -d "
            << fishQuoted(oneLine(command.abstract)) << "\n";
    for (const CommandLineCommand& command : model.subcommands) {
        const std::string inCommand =
            "-n " + fishQuoted("__fish_seen_subcommand_from " + command.name);
        for (const CommandLineOption& option : command.options) {
            out << "complete -c " << program << " " << inCommand << " -l "
                << option.name.substr(option.name.find_first_not_of('-'));
            if (option.takesValue) {
                // -x requires a value and offers no files, while -r -F requires a value and offers
                // files.
                if (option.completion == ValueCompletion::list)
                    out << " -x -a " << fishQuoted(joined(option.values));
                else if (option.completion == ValueCompletion::file)
                    out << " -r -F";
                else
                    out << " -x";
            }
            out << " -d " << fishQuoted(oneLine(option.help)) << "\n";
        }
        // Each positional that completes to a file adds a -F line for its subcommand, which gives
        // back the file names the -f line took away.
        for (const CommandLinePositional& positional : command.positionals)
            if (positional.completion == ValueCompletion::file)
                out << "complete -c " << program << " " << inCommand << " -F\n";
    }
    return out.str();
}

} // namespace

const std::vector<std::string>& shellNames() {
    // These are the names shellNamed accepts, in the same order. Matching is exact and
    // case-sensitive, and any other name gives nullopt.
    static const std::vector<std::string> names{"bash", "zsh", "fish"};
    return names;
}

std::optional<Shell> shellNamed(std::string_view name) {
    if (name == "bash")
        return Shell::bash;
    if (name == "zsh")
        return Shell::zsh;
    if (name == "fish")
        return Shell::fish;
    return std::nullopt;
}

std::string completionScript(const CommandLineModel& model, Shell shell) {
    switch (shell) {
    case Shell::bash:
        return bashScript(model);
    case Shell::zsh:
        return zshScript(model);
    case Shell::fish:
        return fishScript(model);
    }
    // Reached only for a Shell value that none of the cases names; the result is then an empty
    // script.
    return {};
}

} // namespace tallowick::cli
