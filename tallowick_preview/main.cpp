#include "tallowick_cli/TallowickCLI.hpp"
#include "tallowick_preview/PreviewRun.hpp"

#include <csignal>

// Started by `tallowick preview …` with the tool's own command line, which
// is parsed here by the same declarations.
int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return tallowick::cli::runTallowickCLI(argc, argv, tallowick::preview::runPreview);
}
