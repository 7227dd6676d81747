/*
 * Shows a dialog file through one of two hosts: the preview, started directly on the shared
 * accessibility desktop, or an AgentDesktop that shows it with `--config`. The agent path keeps
 * the AgentDesktop, so the window owner and logs come from it; a failed agent leaves only a
 * problem and no program.
 */
#include "DialogHosts.hpp"

#include "Support/Accessibility/AtSpiDesktop.hpp"
#include "Support/ChildProcess.hpp"

namespace tallowick::test {

std::string hostName(DialogHost host) {
    return host == DialogHost::agent ? "Agent" : "Preview";
}

std::string spokenFixture(const std::string& file) {
    return TALLOWICK_FIXTURES "/accessibility/spoken/" + file;
}

bool HostedDialog::available(DialogHost host) {
    return host == DialogHost::preview || AgentDesktop::available();
}

HostedDialog::HostedDialog(DialogHost host, const std::string& file, const std::vector<std::string>& environment) {
    if (host == DialogHost::preview) {
        program_ = AtSpiDesktop::shared().start(cliPath(), {"preview", file}, environment);
        return;
    }
    agent_ = std::make_unique<AgentDesktop>(environment);
    // When the agent fails, program_ stays null, so callers check ok() before calling program().
    if (!agent_->ok()) {
        problem_ = agent_->problem();
        return;
    }
    program_ = agent_->show({"--config", file});
}

pid_t HostedDialog::windowsOwner() const {
    return agent_ ? agent_->agentPid() : program_->pid();
}

std::string HostedDialog::logs() {
    return agent_ ? agent_->logs() : std::string();
}

} // namespace tallowick::test
