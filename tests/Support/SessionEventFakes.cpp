/*
 * Builds JSON text by string concatenation: the workflow configuration for the session-event
 * tests, and the descriptions the fake D-Bus services are started from. announceUnit emits the
 * signal for a new unit. fakeSessionID and fakeSessionPath are spliced into several places, so the
 * logind description's session lookup, its GetSession case and its property object all name the
 * same session.
 */
#include "Support/SessionEventFakes.hpp"

namespace tallowick::test {

std::string sessionEventWorkflowsJSON(std::optional<int> closingSeconds) {
    // With a value, a TimeoutSeconds member is added inside the woke, unlocked and player dialogs;
    // for example, 5 adds `, "TimeoutSeconds": 5` before each of their closing braces. Without a
    // value, nothing is added.
    const std::string closing =
        closingSeconds ? R"(, "TimeoutSeconds": )" + std::to_string(*closingSeconds) : std::string();
    // The raw string begins with a newline and holds two members without surrounding braces, so
    // the caller must place it inside an object.
    return R"(
  "Dialogs": [{"ID": "woke", "Title": "Woke", "Priority": "critical")" + closing + R"(},
              {"ID": "unlocked", "Title": "Unlocked", "Priority": "critical")" + closing + R"(},
              {"ID": "player", "Title": "Player", "Priority": "critical")" + closing + R"(},
              {"ID": "office", "Title": "Office", "Priority": "critical"},
              {"ID": "office-again", "Title": "Office again", "Priority": "critical"},
              {"ID": "home", "Title": "Home", "Priority": "critical"}],
  "Workflows": [
    {"ID": "w", "DialogID": "woke", "Triggers": ["wake"]},
    {"ID": "u", "DialogID": "unlocked", "Triggers": ["unlock"]},
    {"ID": "a", "DialogID": "player", "Triggers": [{"Type": "appLaunched", "BundleID": "org.gnome.Totem"}]},
    {"ID": "n", "DialogID": "office", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.Editor"}],
     "Eligibility": {"Type": "network", "Match": {"SSID": "Office"}}},
    {"ID": "h", "DialogID": "home", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.Editor"}],
     "Eligibility": {"Type": "network", "Match": {"SSID": "Home"}}},
    {"ID": "n2", "DialogID": "office-again", "Triggers": [{"Type": "appLaunched", "BundleID": "org.example.Viewer"}],
     "Eligibility": {"Type": "network", "Match": {"SSID": "Office"}}}
  ])";
}

std::string fakeLogindDescription(bool locked, AgentProcessIn process) {
    // In session mode GetSessionByPID has a single reply, the session path, with no cases on the
    // pid asked. Otherwise it has only logind's no-session error.
    const std::string byPID = process == AgentProcessIn::session
                                  ? std::string(R"({"signature": "o", "reply": [")") + fakeSessionPath + R"("]})"
                                  : R"({"error": ["org.freedesktop.login1.NoSessionForPID",
                                                  "PID does not belong to any known session"]})";
    // GetSession has one case, for the argument fakeSessionID, plus an error entry for any other
    // id. LockedHint on the session object carries `locked` as a boolean.
    return std::string(R"({"names": ["org.freedesktop.login1"],
        "methods": {"/org/freedesktop/login1 org.freedesktop.login1.Manager.GetSessionByPID": )") +
           byPID + R"(,
                    "/org/freedesktop/login1 org.freedesktop.login1.Manager.GetSession":
                      {"cases": [{"args": [")" +
           fakeSessionID + R"("], "signature": "o", "reply": [")" + fakeSessionPath + R"("]}],
                       "error": ["org.freedesktop.login1.NoSuchSession", "No session by that ID"]}},
        "properties": {")" +
           fakeSessionPath + R"( org.freedesktop.login1.Session":
                      {"LockedHint": {"signature": "b", "value": )" +
           (locked ? "true" : "false") + "}}}}";
}

std::string fakeUserManagerDescription() {
    // Subscribe is the only method described, listed with an empty entry.
    return R"({"names": ["org.freedesktop.systemd1"],
        "methods": {"/org/freedesktop/systemd1 org.freedesktop.systemd1.Manager.Subscribe": {}}})";
}

// One device, /dev/3, whose wireless interface names /ap/1 as its active access point. The SSID is
// given as a byte array to match its ay signature.
std::string fakeNetworkManagerDescription() {
    // "Office" as the bytes of the access point's SSID.
    return R"({"names": ["org.freedesktop.NetworkManager"],
        "methods": {"/org/freedesktop/NetworkManager org.freedesktop.NetworkManager.GetDevices":
                      {"signature": "ao", "reply": [["/dev/3"]]}},
        "properties": {
          "/dev/3 org.freedesktop.NetworkManager.Device": {"DeviceType": {"signature": "u", "value": 2}},
          "/dev/3 org.freedesktop.NetworkManager.Device.Wireless":
              {"ActiveAccessPoint": {"signature": "o", "value": "/ap/1"}},
          "/ap/1 org.freedesktop.NetworkManager.AccessPoint":
              {"Ssid": {"signature": "ay", "value": [79, 102, 102, 105, 99, 101]}}}})";
}

void announceUnit(FakeDBusService& userManager, const std::string& unit) {
    // The unit name is spliced into the JSON without escaping, so it must contain no quote or
    // backslash. Every unit is sent with the same object path.
    userManager.emitSignal("/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "UnitNew", "so",
                           R"([")" + unit + R"(", "/org/freedesktop/systemd1/unit/x"])");
}

} // namespace tallowick::test
