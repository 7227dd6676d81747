#pragma once

// What the session-event tests share: workflows that a wake, an unlock and
// application launches fire, and descriptions of the fake logind, systemd
// user manager and NetworkManager services (Support/FakeDBusService) that
// the agent watches for those events.

#include "Support/FakeDBusService.hpp"

#include <optional>
#include <string>

namespace tallowick::test {

// The "Dialogs" and "Workflows" members of a configuration document (no
// surrounding braces): "w" on wake, "u" on unlock, "a" on a launch of
// org.gnome.Totem, "n" and "h" on a launch of org.example.Editor on the
// Wi-Fi "Office" or "Home", "n2" on a launch of org.example.Viewer on
// "Office". Every dialog is critical, so it comes at once whatever pause
// the agent asks for after an unlock or a wake. With `closingSeconds`, the
// wake, unlock and Totem dialogs end by themselves after that time.
std::string sessionEventWorkflowsJSON(std::optional<int> closingSeconds = std::nullopt);

// The login session the fake logind gives the agent: the console session
// of the daemon harness ("2"), and its object.
inline constexpr const char* fakeSessionID = "2";
inline constexpr const char* fakeSessionPath = "/org/freedesktop/login1/session/_32";

// Whether the agent's process belongs to the session, as one that the
// desktop session starts does, or to none, as one that the user's systemd
// manager starts (logind then knows no session of its pid).
enum class AgentProcessIn { session, noSession };

// logind with the agent's session, locked or not.
std::string fakeLogindDescription(bool locked = true, AgentProcessIn process = AgentProcessIn::session);
// The systemd user manager, taking subscriptions to its unit signals.
std::string fakeUserManagerDescription();
// NetworkManager with one Wi-Fi device joined to "Office".
std::string fakeNetworkManagerDescription();

// The user manager announces a new unit, as it does when an application
// is launched into its own scope or service.
void announceUnit(FakeDBusService& userManager, const std::string& unit);

} // namespace tallowick::test
