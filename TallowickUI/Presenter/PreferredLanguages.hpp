#pragma once

#include <string>
#include <vector>

namespace tallowick {

// The user's preferred languages, most preferred first, as language tags
// ("de-CH", "de", "en"): from LANGUAGE and LANG through Qt.
std::vector<std::string> preferredLanguages();

} // namespace tallowick
