#pragma once

// Short names of System Settings panes and their links, as administrators
// write them in "OpenSettings" actions ("filevault", "privacy.camera"). The
// agent maps a link to the desktop's own settings program.

#include "TallowickKit/Model/URL.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

class SettingsPane {
public:
    SettingsPane() = delete;

    // Every link begins with this scheme.
    static constexpr std::string_view linkScheme = "x-apple.systempreferences:";

    // The 36 pane names with their links; names are unique without regard to
    // case ("deviceManagement" and "profiles" share one link). Built once,
    // safe to read from any thread.
    static const std::map<std::string, std::string>& known();

    // A text beginning with the link scheme (exactly as written) is parsed as
    // it stands; anything else is looked up as a pane name in any case. None
    // for an unknown name or a link the URL parser refuses.
    static std::optional<URL> url(std::string_view paneOrLink);
};

}  // namespace tallowick
