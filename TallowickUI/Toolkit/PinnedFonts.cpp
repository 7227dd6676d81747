/*
 * Makes a list of font files known to Qt, skipping the ones fontconfig already lists. It first
 * loads the system's fontconfig configuration with an added rule that rejects the symbol font's
 * WOFF and WOFF2 copies, and makes that configuration current. Then it collects the file paths of
 * the configuration's system font set, and adds every other listed file as a Qt application font.
 */
#include "TallowickUI/Toolkit/PinnedFonts.hpp"

#include <QFontDatabase>
#include <QString>

#include <fontconfig/fontconfig.h>

#include <set>
#include <string>

namespace tallowick {
namespace {

constexpr FcChar8 skipSymbolWebFonts[] =
    "<fontconfig><selectfont><rejectfont>"
    "<glob>*/material-design-icons-iconfont/*.woff</glob>"
    "<glob>*/material-design-icons-iconfont/*.woff2</glob>"
    "</rejectfont></selectfont></fontconfig>";

// The system's configuration with the rule above, made current before Qt
// first reads fontconfig's list.
void configureFontconfig() {
    FcConfig* config = FcInitLoadConfig();
    if (!config)
        return;
    // The rule is added on top of the system's configuration; if parsing or building fails, the
    // new configuration is never made current.
    if (FcConfigParseAndLoadFromMemory(config, skipSymbolWebFonts, FcFalse) && FcConfigBuildFonts(config))
        FcConfigSetCurrent(config);
    FcConfigDestroy(config);
}

std::set<std::string> systemFontFiles() {
    std::set<std::string> files;
    // A null configuration means the current one, which configureFontconfig has just set, so the
    // rejected web fonts are not in this list.
    FcFontSet* fonts = FcConfigGetFonts(nullptr, FcSetSystem);
    for (int i = 0; fonts && i < fonts->nfont; ++i) {
        FcChar8* file = nullptr;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch)
            files.emplace(reinterpret_cast<const char*>(file));
    }
    return files;
}

} // namespace

void pinFonts(const std::vector<std::string_view>& files) {
    configureFontconfig();
    const std::set<std::string> known = systemFontFiles();
    for (std::string_view file : files) {
        // Paths are compared as exact strings, so a file reached through another path or a symlink
        // counts as unknown and is added.
        if (!known.contains(std::string(file)))
            QFontDatabase::addApplicationFont(QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size())));
    }
}

} // namespace tallowick
