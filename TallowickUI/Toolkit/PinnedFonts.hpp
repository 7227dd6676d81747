#pragma once

// The font files every view is drawn with, named by path so that a dialog
// looks the same on every machine (DejaVu Sans for text, Material Icons for
// symbols), made known to Qt at the least cost:
//
// - a file that fontconfig already lists (the usual case: the packages put
//   them in the system's font folders) is not added again as an application
//   font, which would have FreeType read it once more;
// - the symbol font's package also installs the font as web fonts (WOFF and
//   WOFF2) under the same family name, which Qt would pick before our file:
//   decompressing WOFF2 costs more than drawing the whole first dialog's
//   text. Fontconfig is told to leave those copies out.

#include <string_view>
#include <vector>

namespace tallowick {

// Call once, on the UI thread, after the application object and before
// anything has asked for a font: fontconfig's font list is built here.
void pinFonts(const std::vector<std::string_view>& files);

} // namespace tallowick
