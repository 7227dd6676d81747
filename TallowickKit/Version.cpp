/*
 * Gives the text that the TALLOWICK_VERSION macro expands to in this build.
 */
#include "TallowickKit/Version.hpp"

namespace tallowick {

std::string_view versionString() { return TALLOWICK_VERSION; }

} // namespace tallowick
