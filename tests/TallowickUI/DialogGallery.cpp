/*
 * Parses the gallery JSON once into a shared document and finds its dialogs by id for the UI
 * tests.
 */
#include "DialogGallery.hpp"

#include "Support/DialogGalleryFile.hpp"
#include "TallowickKit/Config/ConfigLoader.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallowick::testing {

std::string galleryJSON() {
    return test::dialogGalleryJSON();
}

const ConfigDocument& dialogGallery() {
    // A function-local static parses on first use; std::get throws if the loader returns anything
    // but a document.
    static const ConfigDocument document = [] {
        const std::string json = galleryJSON();
        return std::get<ConfigDocument>(ConfigLoader::load(std::string_view(json), "json"));
    }();
    return document;
}

const Dialog& galleryDialog(const std::string& id) {
    for (const Dialog& dialog : dialogGallery().dialogs) {
        if (dialog.id == id)
            return dialog;
    }
    ADD_FAILURE() << "no dialog " << id << " in the gallery";
    // Throws after recording the failure, since a reference must be returned.
    throw std::out_of_range(id);
}

} // namespace tallowick::testing
