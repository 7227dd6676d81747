/*
 * Maps symbol names to a word name and a code point through a table kept sorted by name; a
 * compile-time check enforces the order and a binary search relies on it. description and
 * glyphText go through lookup's exact, case-sensitive match, and description first consults a
 * short list of fixed meanings. effect matches effect names ignoring case through ICU. Each
 * function that takes a name returns an empty value or none, never an error, for a name it does
 * not know.
 */
#include "TallowickUI/Media/SymbolTable.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace tallowick {
namespace {

// Filled symbols (".fill") take the filled glyph, the others the outlined one
// where the font has both. The code points come from the font's own table.
constexpr SymbolGlyph table[] = {
    {"antenna.radiowaves.left.and.right", "settings_input_antenna", 0xE8BF},
    {"app.badge", "app_registration", 0xEF40},
    {"arrow.clockwise", "refresh", 0xE5D5},
    {"arrow.counterclockwise", "replay", 0xE042},
    {"arrow.down.circle", "arrow_circle_down", 0xF181},
    {"arrow.down.to.line", "download", 0xF090},
    {"arrow.left", "arrow_back", 0xE5C4},
    {"arrow.right", "arrow_forward", 0xE5C8},
    {"arrow.right.square", "login", 0xEA77},
    {"arrow.triangle.2.circlepath", "sync", 0xE627},
    {"arrow.up.circle", "arrow_circle_up", 0xF182},
    {"arrow.up.to.line", "upload", 0xF09B},
    {"bandage", "healing", 0xE3F3},
    {"barcode", "qr_code_scanner", 0xF206},
    {"battery.100", "battery_full", 0xE1A4},
    {"battery.25", "battery_alert", 0xE19C},
    {"bell", "notifications_none", 0xE7F5},
    {"bell.badge", "notification_important", 0xE004},
    {"bell.fill", "notifications", 0xE7F4},
    {"bell.slash", "notifications_off", 0xE7F6},
    {"bolt", "bolt", 0xEA0B},
    {"bolt.fill", "bolt", 0xEA0B},
    {"book", "menu_book", 0xEA19},
    {"bookmark", "bookmark_border", 0xE867},
    {"bookmark.fill", "bookmark", 0xE866},
    {"briefcase", "work_outline", 0xE943},
    {"briefcase.fill", "work", 0xE8F9},
    {"bubble.left", "chat_bubble_outline", 0xE0CB},
    {"bubble.left.fill", "chat_bubble", 0xE0CA},
    {"building.2", "business", 0xE0AF},
    {"calendar", "calendar_today", 0xE935},
    {"calendar.badge.clock", "event", 0xE878},
    {"camera", "photo_camera", 0xE412},
    {"cart", "shopping_cart", 0xE8CC},
    {"chart.bar", "bar_chart", 0xE26B},
    {"checklist", "checklist", 0xE6B1},
    {"checkmark", "check", 0xE5CA},
    {"checkmark.circle", "check_circle_outline", 0xE92D},
    {"checkmark.circle.fill", "check_circle", 0xE86C},
    {"checkmark.seal", "verified", 0xEF76},
    {"checkmark.shield", "verified_user", 0xE8E8},
    {"clock", "schedule", 0xE8B5},
    {"clock.fill", "watch_later", 0xE924},
    {"cloud", "cloud_queue", 0xE2C2},
    {"cloud.fill", "cloud", 0xE2BD},
    {"cpu", "memory", 0xE322},
    {"creditcard", "credit_card", 0xE870},
    {"cross.case", "medical_services", 0xF109},
    {"desktopcomputer", "desktop_windows", 0xE30C},
    {"display", "monitor", 0xEF5B},
    {"doc", "description", 0xE873},
    {"doc.fill", "description", 0xE873},
    {"doc.text", "article", 0xEF42},
    {"ellipsis", "more_horiz", 0xE5D3},
    {"ellipsis.circle", "more_horiz", 0xE5D3},
    {"envelope", "mail_outline", 0xE0E1},
    {"envelope.fill", "mail", 0xE158},
    {"exclamationmark.circle", "error_outline", 0xE001},
    {"exclamationmark.circle.fill", "error", 0xE000},
    {"exclamationmark.octagon", "report_gmailerrorred", 0xF052},
    {"exclamationmark.octagon.fill", "report", 0xE160},
    {"exclamationmark.triangle", "warning_amber", 0xF083},
    {"exclamationmark.triangle.fill", "warning", 0xE002},
    {"externaldrive", "storage", 0xE1DB},
    {"eye", "visibility", 0xE8F4},
    {"eye.slash", "visibility_off", 0xE8F5},
    {"faceid", "face", 0xE87C},
    {"film", "movie", 0xE02C},
    {"flag", "outlined_flag", 0xE16E},
    {"flag.fill", "flag", 0xE153},
    {"flame", "local_fire_department", 0xEF55},
    {"folder", "folder_open", 0xE2C8},
    {"folder.fill", "folder", 0xE2C7},
    {"gamecontroller", "sports_esports", 0xEA28},
    {"gear", "settings", 0xE8B8},
    {"gearshape", "settings", 0xE8B8},
    {"gearshape.fill", "settings", 0xE8B8},
    {"gift", "card_giftcard", 0xE8F6},
    {"globe", "public", 0xE80B},
    {"graduationcap", "school", 0xE80C},
    {"hammer", "construction", 0xEA3C},
    {"hand.raised", "pan_tool", 0xE925},
    {"hand.raised.fill", "pan_tool", 0xE925},
    {"headphones", "headphones", 0xF01F},
    {"heart", "favorite_border", 0xE87E},
    {"heart.fill", "favorite", 0xE87D},
    {"hourglass", "hourglass_empty", 0xE88B},
    {"house", "home", 0xE88A},
    {"house.fill", "home", 0xE88A},
    {"icloud", "cloud_queue", 0xE2C2},
    {"info.circle", "info_outline", 0xE88F},
    {"info.circle.fill", "info", 0xE88E},
    {"internaldrive", "storage", 0xE1DB},
    {"key", "vpn_key", 0xE0DA},
    {"key.fill", "vpn_key", 0xE0DA},
    {"keyboard", "keyboard", 0xE312},
    {"laptopcomputer", "laptop", 0xE31E},
    {"leaf", "eco", 0xEA35},
    {"link", "link", 0xE157},
    {"list.bullet", "format_list_bulleted", 0xE241},
    {"location", "location_on", 0xE0C8},
    {"location.fill", "location_on", 0xE0C8},
    {"lock", "lock_outline", 0xE899},
    {"lock.fill", "lock", 0xE897},
    {"lock.open", "lock_open", 0xE898},
    {"lock.shield", "security", 0xE32A},
    {"magnifyingglass", "search", 0xE8B6},
    {"map", "map", 0xE55B},
    {"megaphone", "campaign", 0xEF49},
    {"megaphone.fill", "campaign", 0xEF49},
    {"memorychip", "memory", 0xE322},
    {"message", "chat_bubble_outline", 0xE0CB},
    {"message.fill", "chat_bubble", 0xE0CA},
    {"mic", "mic_none", 0xE02A},
    {"mic.fill", "mic", 0xE029},
    {"minus", "remove", 0xE15B},
    {"minus.circle", "remove_circle_outline", 0xE15D},
    {"moon", "dark_mode", 0xE51C},
    {"moon.fill", "dark_mode", 0xE51C},
    {"music.note", "music_note", 0xE405},
    {"network", "lan", 0xEB2F},
    {"paperplane", "send", 0xE163},
    {"paperplane.fill", "send", 0xE163},
    {"pause.fill", "pause", 0xE034},
    {"pencil", "edit", 0xE3C9},
    {"person", "person_outline", 0xE7FF},
    {"person.2", "people_outline", 0xE7FC},
    {"person.2.fill", "people", 0xE7FB},
    {"person.badge.key", "admin_panel_settings", 0xEF3D},
    {"person.circle", "account_circle", 0xE853},
    {"person.crop.circle", "account_circle", 0xE853},
    {"person.fill", "person", 0xE7FD},
    {"phone", "phone", 0xE0CD},
    {"phone.fill", "phone", 0xE0CD},
    {"photo", "image", 0xE3F4},
    {"play.circle", "play_circle_outline", 0xE039},
    {"play.fill", "play_arrow", 0xE037},
    {"plus", "add", 0xE145},
    {"plus.circle", "add_circle_outline", 0xE148},
    {"plus.circle.fill", "add_circle", 0xE147},
    {"power", "power_settings_new", 0xE8AC},
    {"printer", "print", 0xE8AD},
    {"printer.fill", "print", 0xE8AD},
    {"puzzlepiece", "extension", 0xE87B},
    {"qrcode", "qr_code", 0xEF6B},
    {"questionmark.circle", "help_outline", 0xE8FD},
    {"questionmark.circle.fill", "help", 0xE887},
    {"rectangle.portrait.and.arrow.right", "logout", 0xE9BA},
    {"shield", "shield", 0xE9E0},
    {"shield.fill", "shield", 0xE9E0},
    {"shippingbox", "inventory_2", 0xE1A1},
    {"sparkles", "auto_awesome", 0xE65F},
    {"speaker.slash", "volume_off", 0xE04F},
    {"speaker.wave.2", "volume_up", 0xE050},
    {"square.and.arrow.down", "file_download", 0xE2C4},
    {"square.and.arrow.up", "ios_share", 0xE6B8},
    {"square.and.pencil", "edit_note", 0xE745},
    {"square.grid.2x2", "apps", 0xE5C3},
    {"star", "star_border", 0xE83A},
    {"star.fill", "star", 0xE838},
    {"stethoscope", "medical_services", 0xF109},
    {"stop.fill", "stop", 0xE047},
    {"sun.max", "light_mode", 0xE518},
    {"sun.max.fill", "light_mode", 0xE518},
    {"tag", "local_offer", 0xE54E},
    {"timer", "timer", 0xE425},
    {"touchid", "fingerprint", 0xE90D},
    {"trash", "delete_outline", 0xE92E},
    {"trash.fill", "delete", 0xE872},
    {"tv", "tv", 0xE333},
    {"video", "videocam", 0xE04B},
    {"wifi", "wifi", 0xE63E},
    {"wifi.slash", "wifi_off", 0xE648},
    {"wrench", "build", 0xE869},
    {"wrench.and.screwdriver", "handyman", 0xF10B},
    {"xmark", "close", 0xE5CD},
    {"xmark.circle", "highlight_off", 0xE888},
    {"xmark.circle.fill", "cancel", 0xE5C9},
};

// Checks at compile time that each name is strictly less than the next in string_view's byte
// order. This rules out both disorder and duplicates; "bolt" precedes "bolt.fill" because a prefix
// sorts first.
constexpr bool isSorted() {
    for (std::size_t i = 1; i < std::size(table); ++i) {
        // Strict less-than: two equal neighbours fail here just as reversed ones do.
        if (!(table[i - 1].name < table[i].name))
            return false;
    }
    return true;
}
// A name added out of place stops the build here, rather than leaving lookup unable to find it at
// run time.
static_assert(isSorted(), "the symbol table must stay sorted by name, without duplicates");

// Compares two UTF-8 strings after Unicode case folding, so "PULSE" equals "pulse"; only effect
// uses it.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // The length is passed explicitly, so the views need no terminator.
    const auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())));
    const auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), static_cast<int32_t>(b.size())));
    // Zero from caseCompare means equal after folding.
    return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

// Symbols whose meaning in a dialog is not the words of their glyph.
constexpr std::pair<std::string_view, std::string_view> meanings[] = {
    {"checkmark.circle", "Done"},
    {"checkmark.circle.fill", "Done"},
    {"exclamationmark.circle", "Error"},
    {"exclamationmark.circle.fill", "Error"},
    {"exclamationmark.octagon", "Error"},
    {"exclamationmark.octagon.fill", "Error"},
    {"exclamationmark.triangle", "Warning"},
    {"exclamationmark.triangle.fill", "Warning"},
    {"info.circle", "Information"},
    {"info.circle.fill", "Information"},
    {"questionmark.circle", "Question"},
    {"questionmark.circle.fill", "Question"},
    {"xmark.circle", "Error"},
    {"xmark.circle.fill", "Error"},
};

} // namespace

// Gives a screen-reader text for a symbol name: a fixed meaning when one is listed, else the
// table's word name made readable, else empty.
std::string SymbolTable::description(std::string_view name) {
    // An exact, case-sensitive linear scan of the fourteen fixed meanings. These win over the
    // table, so "checkmark.circle" reads "Done", not "Check circle outline".
    for (const auto& [symbol, meaning] : meanings) {
        if (symbol == name)
            return std::string(meaning);
    }
    // A name in neither list, or not written exactly as in the table, gives an empty string, which
    // SymbolBridge treats as no description.
    const auto glyph = lookup(name);
    if (!glyph)
        return {};
    // "settings_input_antenna" reads "Settings input antenna".
    std::string words(glyph->materialName);
    for (char& c : words) {
        if (c == '_')
            c = ' ';
    }
    // Only an ASCII lowercase first letter is raised and the rest keeps its case, so
    // "qr_code_scanner" reads "Qr code scanner".
    if (!words.empty() && words[0] >= 'a' && words[0] <= 'z')
        words[0] = static_cast<char>(words[0] - 'a' + 'A');
    return words;
}

// Binary search over the sorted table, exact and case-sensitive: "Bell" or "bell " gives none.
// Returns a copy of the entry.
std::optional<SymbolGlyph> SymbolTable::lookup(std::string_view name) {
    // The comparator takes an entry and then the name, the order lower_bound passes them in, and
    // uses the same byte order the static_assert checks.
    const auto found = std::lower_bound(std::begin(table), std::end(table), name,
                                        [](const SymbolGlyph& g, std::string_view n) { return g.name < n; });
    // lower_bound gives the first entry not less than the name; for "bell.fil" that is
    // "bell.fill", so only the equality test rejects a mere prefix.
    if (found == std::end(table) || found->name != name)
        return std::nullopt;
    return *found;
}

// Every entry in name order, as a view of the static table that stays valid for the whole program.
std::span<const SymbolGlyph> SymbolTable::all() {
    return table;
}

// The glyph as UTF-8 text, or empty for a name outside the table.
std::string SymbolTable::glyphText(std::string_view name) {
    const auto glyph = lookup(name);
    if (!glyph)
        return {};
    std::string out;
    // The code point becomes an ICU string of one code point, which is then appended as UTF-8 to
    // the empty out.
    icu::UnicodeString(static_cast<UChar32>(glyph->codepoint)).toUTF8String(out);
    return out;
}

// Maps an optional effect name to its effect, ignoring case. No name, an empty name or any other
// text such as "spin" gives none.
SymbolEffect SymbolTable::effect(std::optional<std::string_view> name) {
    if (!name)
        return SymbolEffect::none;
    // Each of the five names maps to the effect of the same name, so "Bounce" gives bounce.
    constexpr std::array<std::pair<std::string_view, SymbolEffect>, 5> effects = {{
        {"pulse", SymbolEffect::pulse},
        {"bounce", SymbolEffect::bounce},
        {"breathe", SymbolEffect::breathe},
        {"wiggle", SymbolEffect::wiggle},
        {"rotate", SymbolEffect::rotate},
    }};
    // The first match wins; no two names fold to the same text, so their order does not change the
    // result.
    for (const auto& [text, effect] : effects) {
        if (equalsIgnoringCase(*name, text))
            return effect;
    }
    // Text matching none of the five names leaves the symbol without an effect.
    return SymbolEffect::none;
}

} // namespace tallowick
