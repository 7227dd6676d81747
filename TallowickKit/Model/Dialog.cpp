/*
 * Converts the dialog enums to and from their document texts, and reads and writes a Dialog as a
 * keyed record checked against dialogKeys. readDialog gives every absent key the same default as
 * the Dialog member declarations and generates an identifier when "ID" is missing. writeDialog
 * writes every key except absent optionals, so reading its output back keeps the identifier. The
 * button, media and action helpers derive views from the stored members without changing them. The
 * hash combines the same seventeen members that the defaulted equality compares.
 */
#include "TallowickKit/Model/Dialog.hpp"

#include "TallowickKit/Model/HashCombine.hpp"
#include "TallowickKit/System/UUID.hpp"

#include <array>

namespace tallowick {

namespace {

// An absent key gives the caller's default. A present value is matched against every enumerator in
// all through readExactRawValue, and what names the kind of value for its report.
template <class Enum, std::size_t N>
Enum readExact(const KeyedReader& in, std::string_view key, Enum absent, const std::array<Enum, N>& all,
               std::string_view what)
{
    return in.readIfPresent(key, [&](const Reader& value) { return readExactRawValue(value, all, what); })
        .value_or(absent);
}

}  // namespace

std::string_view rawValue(DialogStyle style)
{
    switch (style) {
    case DialogStyle::window: return "window";
    case DialogStyle::fullscreen: return "fullscreen";
    case DialogStyle::banner: return "banner";
    case DialogStyle::loginwindow: return "loginwindow";
    }
    // Reached only for a value outside the four enumerators, such as static_cast<DialogStyle>(7),
    // which then writes as "window".
    return "window";
}

std::optional<DialogStyle> dialogStyleFromRawValue(std::string_view text)
{
    return exactRawValue(allDialogStyles, text);
}

std::string_view rawValue(Priority priority)
{
    switch (priority) {
    case Priority::low: return "low";
    case Priority::normal: return "normal";
    case Priority::high: return "high";
    case Priority::critical: return "critical";
    }
    // As for styles, an out-of-range value writes as "normal", which is also the reader's default.
    return "normal";
}

std::optional<Priority> priorityFromRawValue(std::string_view text)
{
    return exactRawValue(allPriorities, text);
}

std::string_view rawValue(DialogSize size)
{
    switch (size) {
    case DialogSize::compact: return "compact";
    case DialogSize::regular: return "regular";
    case DialogSize::large: return "large";
    }
    // An out-of-range value writes as "regular", the reader's default.
    return "regular";
}

std::optional<DialogSize> dialogSizeFromRawValue(std::string_view text)
{
    return exactRawValue(allDialogSizes, text);
}

// Every other member keeps its declared default: a window of normal priority and regular size,
// with no time-out and no buttons.
Dialog::Dialog(std::string id, LocalizedText title) : id(std::move(id)), title(std::move(title)) {}

Dialog::Dialog(std::string id, DialogStyle style, Priority priority, LocalizedText title,
               std::optional<LocalizedText> subtitle, std::optional<MediaRef> icon,
               std::optional<LocalizedText> message, std::vector<MediaItem> media, std::vector<Field> fields,
               std::vector<DialogButton> buttons, std::int64_t timeoutSeconds,
               std::optional<std::string> timeoutButtonID, bool showCountdown, DialogSize size, bool movable,
               bool alwaysOnTop, bool allowClose)
    : id(std::move(id)),
      style(style),
      priority(priority),
      title(std::move(title)),
      subtitle(std::move(subtitle)),
      icon(std::move(icon)),
      message(std::move(message)),
      media(std::move(media)),
      fields(std::move(fields)),
      buttons(std::move(buttons)),
      timeoutSeconds(timeoutSeconds),
      timeoutButtonID(std::move(timeoutButtonID)),
      showCountdown(showCountdown),
      size(size),
      movable(movable),
      alwaysOnTop(alwaysOnTop),
      allowClose(allowClose)
{
}

std::vector<DialogButton> Dialog::effectiveButtons() const
{
    // The copy is made from the view, so a window without buttons gets its own copy of the shared
    // default button.
    std::span<const DialogButton> view = effectiveButtonsView();
    return std::vector<DialogButton>(view.begin(), view.end());
}

std::span<const DialogButton> Dialog::effectiveButtonsView() const
{
    // Banners and login-window notices return their stored buttons even when there are none, so
    // they offer no button at all. The span points into this dialog's vector and is valid only
    // while that vector is neither changed nor destroyed.
    if (!buttons.empty() || style == DialogStyle::banner || style == DialogStyle::loginwindow)
        return buttons;
    // Built once on first use and kept for the program's life, so the one-element span never
    // dangles. It has id "ok", the primary role, no actions, closes, validates and has no key
    // equivalent.
    static const DialogButton defaultButton("ok", LocalizedText("OK"), DialogButtonRole::primary, {}, true, true,
                                            std::nullopt);
    return std::span<const DialogButton>(&defaultButton, 1);
}

std::vector<MediaRef> Dialog::allMedia() const
{
    std::vector<MediaRef> all;
    // Reserves the exact count: an icon and three media items give four.
    all.reserve(media.size() + (icon ? 1 : 0));
    if (icon)
        all.push_back(*icon);
    for (const MediaItem& item : media)
        all.push_back(item.source);
    return all;
}

std::vector<Action> Dialog::allActions() const
{
    std::vector<Action> all;
    // Only stored buttons are walked, so a window that relies on the default "ok" button yields no
    // actions.
    for (const DialogButton& button : buttons)
        all.insert(all.end(), button.actions.begin(), button.actions.end());
    return all;
}

std::string generatedDialogID()
{
    // The first group of a new UUID: eight hex digits.
    return "cli-" + randomUUID().substr(0, 8);
}

constexpr std::string_view dialogKeyNames[] = {"ID", "Style", "Priority", "Title", "Subtitle", "Icon",
    "Message", "Media", "Fields", "Buttons", "TimeoutSeconds", "TimeoutButtonID", "ShowCountdown", "Size",
    "Movable", "AlwaysOnTop", "AllowClose"};
constinit const RecordKeys dialogKeys{"Dialog", dialogKeyNames};

Dialog readDialog(const Reader& reader)
{
    KeyedReader in = reader.keyed(dialogKeys);
    // The constructor needs the identifier and the title, so they and the enums are read before
    // the dialog exists. An identifier is generated only when "ID" is absent.
    std::optional<std::string> id = in.stringIfPresent("ID");
    DialogStyle style = readExact(in, "Style", DialogStyle::window, allDialogStyles, "style");
    Priority priority = readExact(in, "Priority", Priority::normal, allPriorities, "priority");
    LocalizedText title = in.read("Title", readLocalizedText);

    Dialog dialog(id ? std::move(*id) : generatedDialogID(), std::move(title));
    dialog.style = style;
    dialog.priority = priority;
    dialog.subtitle = in.readIfPresent("Subtitle", readLocalizedText);
    dialog.icon = in.readIfPresent("Icon", readMediaRef);
    dialog.message = in.readIfPresent("Message", readLocalizedText);
    dialog.media = in.decodeLossyArray("Media", readMediaItem);
    dialog.fields = in.decodeLossyArray("Fields", readField);
    dialog.buttons = in.decodeLossyArray("Buttons", readDialogButton);
    // Absent keys take the same defaults as the member declarations. For example, no "AllowClose"
    // gives false and no "AlwaysOnTop" gives true.
    dialog.timeoutSeconds = in.integerIfPresent("TimeoutSeconds").value_or(0);
    dialog.timeoutButtonID = in.stringIfPresent("TimeoutButtonID");
    dialog.showCountdown = in.booleanIfPresent("ShowCountdown").value_or(true);
    dialog.size = readExact(in, "Size", DialogSize::regular, allDialogSizes, "size");
    dialog.movable = in.booleanIfPresent("Movable").value_or(true);
    dialog.alwaysOnTop = in.booleanIfPresent("AlwaysOnTop").value_or(true);
    dialog.allowClose = in.booleanIfPresent("AllowClose").value_or(false);
    return dialog;
}

Value writeDialog(const Dialog& dialog)
{
    KeyedWriter out;
    // The identifier is always written, so a written dialog reads back with it and not with a
    // freshly generated one.
    out.set("ID", dialog.id);
    out.set("Style", Value(rawValue(dialog.style)));
    out.set("Priority", Value(rawValue(dialog.priority)));
    out.set("Title", writeLocalizedText(dialog.title));
    out.setIfPresent("Subtitle", dialog.subtitle, writeLocalizedText);
    out.setIfPresent("Icon", dialog.icon, writeMediaRef);
    out.setIfPresent("Message", dialog.message, writeLocalizedText);
    out.set("Media", writeList(dialog.media, writeMediaItem));
    out.set("Fields", writeList(dialog.fields, writeField));
    out.set("Buttons", writeList(dialog.buttons, writeDialogButton));
    out.set("TimeoutSeconds", dialog.timeoutSeconds);
    // Only absent optional members are left out; empty Media, Fields and Buttons lists are still
    // written.
    out.setIfPresent("TimeoutButtonID", dialog.timeoutButtonID);
    out.set("ShowCountdown", dialog.showCountdown);
    out.set("Size", Value(rawValue(dialog.size)));
    out.set("Movable", dialog.movable);
    out.set("AlwaysOnTop", dialog.alwaysOnTop);
    out.set("AllowClose", dialog.allowClose);
    return std::move(out).done();
}

}  // namespace tallowick

// Combines all seventeen members that the defaulted operator== compares, in declaration order.
std::size_t std::hash<tallowick::Dialog>::operator()(const tallowick::Dialog& d) const noexcept
{
    return tallowick::hashing::of(d.id, d.style, d.priority, d.title, d.subtitle, d.icon, d.message, d.media,
                                  d.fields, d.buttons, d.timeoutSeconds, d.timeoutButtonID, d.showCountdown,
                                  d.size, d.movable, d.alwaysOnTop, d.allowClose);
}
