/*
 * Reads the dialog gallery fixture as text and replaces every @FIXTURES@ marker with the fixture
 * folder's path.
 */
#include "Support/DialogGalleryFile.hpp"

#include <fstream>
#include <sstream>

namespace tallowick::test {

std::string dialogGalleryJSON() {
    // TALLOWICK_FIXTURES is a string literal, so it joins with "/dialogs" at compile time.
    const std::string folder = TALLOWICK_FIXTURES "/dialogs";
    std::ifstream in(folder + "/gallery.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string json = text.str();
    const std::string marker = "@FIXTURES@";
    for (std::size_t at = json.find(marker); at != std::string::npos; at = json.find(marker, at))
        json.replace(at, marker.size(), folder);
    return json;
}

} // namespace tallowick::test
