#pragma once

// A dialog file on the accessibility test desktop, shown by either program
// that shows dialogs: `tallowick preview`, or the real agent as the real
// daemon hands it the dialog of `tallowick show --config` (AgentDesktop).
// Either way the program that is waited on prints the result JSON and
// exits with the dialog's exit status when the dialog ends.
//
//     HostedDialog shown(DialogHost::agent, fixture("deferral.json"));
//     ASSERT_TRUE(shown.ok()) << shown.problem();
//     ...
//     const PrintedResult result = printedResult(shown.program());

#include "Support/Accessibility/AgentDesktop.hpp"
#include "Support/BackgroundProcess.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tallowick::test {

enum class DialogHost { preview, agent };

std::string hostName(DialogHost host);
inline void PrintTo(DialogHost host, std::ostream* out) { *out << hostName(host); }

// The path of one of the spoken dialogs' fixtures.
std::string spokenFixture(const std::string& file);

class HostedDialog {
public:
    // `environment` ("NAME=value") goes to the program that shows the
    // dialog (the preview, or the agent).
    HostedDialog(DialogHost host, const std::string& file, const std::vector<std::string>& environment = {});

    // Whether the host can run here; the agent needs the daemon's harness
    // (root). Tests skip otherwise.
    static bool available(DialogHost host);

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }

    // What prints the result: the preview, or `tallowick show`.
    BackgroundProcess& program() { return *program_; }
    // The program whose windows show the dialog (the preview, or the
    // agent), as the accessibility bus knows it.
    pid_t windowsOwner() const;
    // The daemon's and the agent's logs, for failure messages (empty for
    // the preview).
    std::string logs();

private:
    std::unique_ptr<AgentDesktop> agent_;
    std::unique_ptr<BackgroundProcess> program_;
    std::string problem_;
};

} // namespace tallowick::test
