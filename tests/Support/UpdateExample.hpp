#pragma once

// The example update workflow of examples/ (software-update.json) as a test
// machine can run it: the administrator's scripts in a folder of the test,
// the pending-restart file the test's, this machine counted as on the
// release and as having room for it, the deadline and expiry 30 and 90
// days after `today`, and the banner image (out of reach) left out.

#include "TallowickKit/Model/Primitives.hpp"

#include <filesystem>
#include <string>

namespace tallowick::test {

// The JSON document; throws std::runtime_error when the example no longer
// holds a text it replaces.
std::string updateExampleFor(const std::filesystem::path& scripts, const std::filesystem::path& rebootRequired,
                             Date today);

// Replaces every occurrence of `from`; throws when there is none.
void replaceEvery(std::string& text, const std::string& from, const std::string& to);

} // namespace tallowick::test
