#pragma once

// A dialog an administrator defines: how it is presented, its texts, icon and
// media, its form fields and buttons, and its time-out.
//
//   {"ID": "reboot-now", "Title": "Restart required", "Priority": "high",
//    "Buttons": [{"ID": "restart", "Label": "Restart", "Actions": {"Type": "Restart"}},
//                {"ID": "later", "Label": "Later", "Role": "secondary",
//                 "Actions": {"Type": "Defer"}}],
//    "TimeoutSeconds": 600, "TimeoutButtonID": "later"}
//
// This header also brings the records a dialog is made of: DialogButton,
// Field and MediaItem.

#include "TallowickKit/Model/Action.hpp"
#include "TallowickKit/Model/Decoding.hpp"
#include "TallowickKit/Model/DialogButton.hpp"
#include "TallowickKit/Model/Field.hpp"
#include "TallowickKit/Model/LocalizedText.hpp"
#include "TallowickKit/Model/MediaItem.hpp"
#include "TallowickKit/Model/MediaRef.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowick {

enum class DialogStyle {
    window,       // a normal dialog window
    fullscreen,   // full screen, with a backdrop on every screen
    banner,       // a notification banner shown by the agent
    loginwindow,  // a notice at the login window
};

inline constexpr std::array<DialogStyle, 4> allDialogStyles = {DialogStyle::window, DialogStyle::fullscreen,
                                                               DialogStyle::banner, DialogStyle::loginwindow};

std::string_view rawValue(DialogStyle style);
std::optional<DialogStyle> dialogStyleFromRawValue(std::string_view text);

// Declared in rank order, so the built-in comparisons order by rank.
enum class Priority { low, normal, high, critical };

inline constexpr std::array<Priority, 4> allPriorities = {Priority::low, Priority::normal, Priority::high,
                                                          Priority::critical};

std::string_view rawValue(Priority priority);
std::optional<Priority> priorityFromRawValue(std::string_view text);
// low 0, normal 1, high 2, critical 3.
constexpr int rank(Priority priority) { return static_cast<int>(priority); }

enum class DialogSize { compact, regular, large };

inline constexpr std::array<DialogSize, 3> allDialogSizes = {DialogSize::compact, DialogSize::regular,
                                                             DialogSize::large};

std::string_view rawValue(DialogSize size);
std::optional<DialogSize> dialogSizeFromRawValue(std::string_view text);

struct Dialog {
    std::string id;
    DialogStyle style = DialogStyle::window;
    Priority priority = Priority::normal;
    LocalizedText title;
    std::optional<LocalizedText> subtitle;
    std::optional<MediaRef> icon;
    std::optional<LocalizedText> message;  // Markdown in the dialog UI
    std::vector<MediaItem> media;
    std::vector<Field> fields;
    std::vector<DialogButton> buttons;
    std::int64_t timeoutSeconds = 0;  // 0 or less: no time-out
    std::optional<std::string> timeoutButtonID;
    bool showCountdown = true;
    DialogSize size = DialogSize::regular;
    bool movable = true;
    bool alwaysOnTop = true;
    bool allowClose = false;

    // Every field in declaration order; id and title must be given. No
    // identifier is generated here: that is the reader's doing.
    Dialog(std::string id, LocalizedText title);
    Dialog(std::string id, DialogStyle style, Priority priority, LocalizedText title,
           std::optional<LocalizedText> subtitle = std::nullopt, std::optional<MediaRef> icon = std::nullopt,
           std::optional<LocalizedText> message = std::nullopt, std::vector<MediaItem> media = {},
           std::vector<Field> fields = {}, std::vector<DialogButton> buttons = {}, std::int64_t timeoutSeconds = 0,
           std::optional<std::string> timeoutButtonID = std::nullopt, bool showCountdown = true,
           DialogSize size = DialogSize::regular, bool movable = true, bool alwaysOnTop = true,
           bool allowClose = false);

    // The buttons a presentation offers: the stored ones, or for a window or
    // full-screen dialog without any, one primary "ok" button labelled "OK".
    // Banners and login-window notices without buttons offer none.
    std::vector<DialogButton> effectiveButtons() const;
    // The same without a copy: the stored buttons or the shared default one.
    std::span<const DialogButton> effectiveButtonsView() const;
    // The icon (when present), then every media item's source, duplicates kept.
    std::vector<MediaRef> allMedia() const;
    // The actions of the stored buttons, button after button.
    std::vector<Action> allActions() const;

    bool operator==(const Dialog&) const = default;
};

// "cli-" and the first group of a new random UUID: "cli-1F0C93A7".
std::string generatedDialogID();

// The document keys readDialog reads.
extern const RecordKeys dialogKeys;
// A dialog without "ID" gets a generated identifier, so the same map read
// twice gives two different dialogs; the writer always writes "ID".
Dialog readDialog(const Reader& in);
Value writeDialog(const Dialog& dialog);

}  // namespace tallowick

template <>
struct std::hash<tallowick::Dialog> {
    std::size_t operator()(const tallowick::Dialog& dialog) const noexcept;
};
