#include "tallowick_cli/TallowickCLI.hpp"

#include <csignal>

int main(int argc, char** argv) {
    // A reader that goes away (a closed pipe, a vanished daemon) should end
    // the tool through its own error paths, not by signal.
    std::signal(SIGPIPE, SIG_IGN);
    return tallowick::cli::runTallowickCLI(argc, argv);
}
