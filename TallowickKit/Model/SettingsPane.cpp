/*
 * Holds the table of short pane names and their links, and turns a pane name or a ready link into
 * a URL. The table is a function-local static map, built on first use. url checks the link scheme
 * first, then scans the table comparing names without regard to case, and hands the chosen text to
 * URL::parse.
 */
#include "TallowickKit/Model/SettingsPane.hpp"
#include "TallowickKit/Model/TextCase.hpp"


namespace tallowick {

const std::map<std::string, std::string>& SettingsPane::known()
{
    // A function-local static is initialised once, on the first call, even when several threads
    // call at once, and afterwards is only read. The map orders its names by plain byte
    // comparison, so its own find is case-sensitive.
    static const std::map<std::string, std::string> panes = {
    {"general", "x-apple.systempreferences:com.apple.systempreferences.GeneralSettings"},
    {"softwareupdate", "x-apple.systempreferences:com.apple.Software-Update-Settings.extension"},
    {"about", "x-apple.systempreferences:com.apple.SystemProfiler.AboutExtension"},
    {"storage", "x-apple.systempreferences:com.apple.settings.Storage"},
    {"loginitems", "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"},
    {"network", "x-apple.systempreferences:com.apple.Network-Settings.extension"},
    {"wifi", "x-apple.systempreferences:com.apple.wifi-settings-extension"},
    {"bluetooth", "x-apple.systempreferences:com.apple.BluetoothSettings"},
    {"vpn", "x-apple.systempreferences:com.apple.NetworkExtensionSettingsUI.NESettingsUIExtension"},
    {"notifications", "x-apple.systempreferences:com.apple.Notifications-Settings.extension"},
    {"focus", "x-apple.systempreferences:com.apple.Focus-Settings.extension"},
    {"screentime", "x-apple.systempreferences:com.apple.Screen-Time-Settings.extension"},
    {"privacy", "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension"},
    {"privacy.location", "x-apple.systempreferences:com.apple.preference.security?Privacy_LocationServices"},
    {"privacy.camera", "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera"},
    {"privacy.microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
    {"privacy.screenrecording", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
    {"privacy.accessibility", "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"},
    {"privacy.fulldiskaccess", "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"},
    {"filevault", "x-apple.systempreferences:com.apple.preference.security?FileVault"},
    {"profiles", "x-apple.systempreferences:com.apple.Profiles-Settings.extension"},
    {"deviceManagement", "x-apple.systempreferences:com.apple.Profiles-Settings.extension"},
    {"passwords", "x-apple.systempreferences:com.apple.Passwords-Settings.extension"},
    {"touchid", "x-apple.systempreferences:com.apple.Touch-ID-Settings.extension"},
    {"users", "x-apple.systempreferences:com.apple.Users-Groups-Settings.extension"},
    {"battery", "x-apple.systempreferences:com.apple.Battery-Settings.extension"},
    {"displays", "x-apple.systempreferences:com.apple.Displays-Settings.extension"},
    {"lockscreen", "x-apple.systempreferences:com.apple.Lock-Screen-Settings.extension"},
    {"datetime", "x-apple.systempreferences:com.apple.Date-Time-Settings.extension"},
    {"sharing", "x-apple.systempreferences:com.apple.Sharing-Settings.extension"},
    {"timemachine", "x-apple.systempreferences:com.apple.Time-Machine-Settings.extension"},
    {"printers", "x-apple.systempreferences:com.apple.Print-Scan-Settings.extension"},
    {"appleid", "x-apple.systempreferences:com.apple.systempreferences.AppleIDSettings"},
    {"internetaccounts", "x-apple.systempreferences:com.apple.Internet-Accounts-Settings.extension"},
    {"keyboard", "x-apple.systempreferences:com.apple.Keyboard-Settings.extension"},
    {"desktopdock", "x-apple.systempreferences:com.apple.Desktop-Settings.extension"},
    };
    return panes;
}

std::optional<URL> SettingsPane::url(std::string_view paneOrLink)
{
    // The prefix test is case-sensitive, and substr clips to the text's length, so a text shorter
    // than the scheme simply fails the test and is looked up as a name.
    if (paneOrLink.substr(0, linkScheme.size()) == linkScheme)
        return URL::parse(paneOrLink);
    // A linear scan rather than find, because the map compares keys byte for byte and "FileVault"
    // would miss "filevault"; the names are unique in any case, so the first match is the only
    // one.
    for (const auto& [name, link] : known()) {
        // Both sides are folded, so "deviceManagement" in the table also matches
        // "devicemanagement" or "DEVICEMANAGEMENT".
        if (foldedEquals(paneOrLink, name))
            return URL::parse(link);
    }
    // An unknown name gives none rather than a guess.
    return std::nullopt;
}

}  // namespace tallowick
