#pragma once

// The typical dialog of the user interface's benchmarks: a Markdown message,
// an image, two fields and three buttons (the "update" dialog of the test
// gallery), with the gallery's branding.

#include "Support/DialogGalleryFile.hpp"

#include "TallowickKit/Config/ConfigLoader.hpp"

#include <string>

namespace bench {

inline tallowick::ConfigDocument typicalGallery() {
    const std::string json = tallowick::test::dialogGalleryJSON();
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
