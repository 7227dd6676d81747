#pragma once

#include <string_view>

namespace tallowick {

/// The release version of every Tallowick program, as "major.minor.patch".
std::string_view versionString();

} // namespace tallowick
