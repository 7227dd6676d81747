#pragma once

// The example dialogs of tests/fixtures/dialogs/gallery.json (every style,
// every field type, media of each kind, a long message, German texts), with
// their media paths pointing into the fixture folder.

#include "TallowickKit/Model/ConfigDocument.hpp"

#include <string>

namespace tallowick::testing {

// The gallery document, read once.
const ConfigDocument& dialogGallery();

// One of its dialogs by identifier (the test fails when it is missing).
const Dialog& galleryDialog(const std::string& id);

// The gallery as JSON text with absolute media paths, for the command line.
std::string galleryJSON();

} // namespace tallowick::testing
