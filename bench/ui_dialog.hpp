#pragma once

// The typical dialog of the user interface's benchmarks: a Markdown message,
// an image, two fields and three buttons (the "update" dialog of the test
// gallery), with the gallery's branding.

#include "TallowickKit/Config/ConfigLoader.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline tallowick::ConfigDocument typicalGallery() {
    const std::string folder = TALLOWICK_SOURCE_DIR "/tests/fixtures/dialogs";
    std::ifstream in(folder + "/gallery.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string json = text.str();
    const std::string marker = "@FIXTURES@";
    for (std::size_t at = json.find(marker); at != std::string::npos; at = json.find(marker, at))
        json.replace(at, marker.size(), folder);
    return std::get<tallowick::ConfigDocument>(tallowick::ConfigLoader::load(std::string_view(json), "json"));
}

inline tallowick::Dialog typicalDialog(const tallowick::ConfigDocument& gallery) {
    for (const tallowick::Dialog& dialog : gallery.dialogs) {
        if (dialog.id == "update")
            return dialog;
    }
    return gallery.dialogs.front();
}

} // namespace bench
