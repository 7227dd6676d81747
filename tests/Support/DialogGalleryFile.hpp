#pragma once

// The example dialogs of fixtures/dialogs/gallery.json (every style, every
// field type, media of each kind, a long message, German texts) as JSON text
// whose media paths point into the fixture folder.

#include <string>

namespace tallowick::test {

std::string dialogGalleryJSON();

} // namespace tallowick::test
