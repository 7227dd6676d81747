#pragma once

// The parts of the dialog views that need large libraries (Qt Multimedia)
// live in plugins beside the programs, loaded with the first dialog that
// needs one, so a program that shows none never maps those libraries.
//
//     if (UiPlugin::load("tallowick-video", "tallowickRegisterVideoTypes"))
//         ... the plugin's QML types are registered ...
//
// A plugin is looked for in lib/tallowick beside the program's folder (a
// build tree, or bin/ of an installation), then in the installation's
// prefix/lib/tallowick.

#include <string>

namespace tallowick {

class UiPlugin {
public:
    // Loads lib<name>.so once and calls its entry function (no arguments)
    // the first time; true when both succeeded, now or before. On the UI
    // thread.
    static bool load(const std::string& name, const std::string& entry);
};

} // namespace tallowick
