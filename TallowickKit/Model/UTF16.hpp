#pragma once

// Texts in UTF-16 for ICU's C functions, which the Kit calls rather than
// ICU's C++ strings so that a program can take ICU from the shared library
// when it first needs it (the command-line tool, tallowick_cli/SharedICU.cpp).

#include <string>
#include <string_view>

namespace tallowick {

/// The text in UTF-16 and back, as ICU's strings convert it: every
/// ill-formed sequence (and every lone surrogate) becomes U+FFFD.
std::u16string utf16(std::string_view text);
std::string utf8(std::u16string_view text);

} // namespace tallowick
