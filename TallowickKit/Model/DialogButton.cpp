/*
 * Converts button roles to and from their texts, and reads and writes a DialogButton as a keyed
 * record checked against buttonKeys. The constructor works out the validation flag from the role
 * when none is given. readDialogButton therefore passes an absent "Validates" straight through,
 * and writeDialogButton always writes the resolved flag.
 */
#include "TallowickKit/Model/DialogButton.hpp"

#include "TallowickKit/Model/HashCombine.hpp"

namespace tallowick {

std::string_view rawValue(DialogButtonRole role)
{
    switch (role) {
    case DialogButtonRole::primary: return "primary";
    case DialogButtonRole::secondary: return "secondary";
    case DialogButtonRole::destructive: return "destructive";
    case DialogButtonRole::cancel: return "cancel";
    }
    // Reached only for a value outside the four roles; such a value writes as "primary".
    return "primary";
}

std::optional<DialogButtonRole> dialogButtonRoleFromRawValue(std::string_view text)
{
    return exactRawValue(allDialogButtonRoles, text);
}

// An absent validates follows the role: true for primary, and false for secondary, destructive and
// cancel.
DialogButton::DialogButton(std::string id, LocalizedText label, DialogButtonRole role, std::vector<Action> actions,
                           bool closes, std::optional<bool> validates, std::optional<std::string> keyEquivalent)
    : id(std::move(id)),
      label(std::move(label)),
      role(role),
      actions(std::move(actions)),
      closes(closes),
      validates(validates.value_or(role == DialogButtonRole::primary)),
      keyEquivalent(std::move(keyEquivalent))
{
}

// The first Deferral action wins and its options are returned; any later deferral actions are
// ignored.
std::optional<std::vector<std::int64_t>> DialogButton::deferralOptions() const
{
    for (const Action& action : actions) {
        if (const auto* deferral = action.as<Action::Deferral>())
            return deferral->options;
    }
    return std::nullopt;
}

constexpr std::string_view buttonKeyNames[] = {"ID", "Label", "Role", "Actions", "Closes", "Validates",
    "KeyEquivalent"};
constinit const RecordKeys buttonKeys{"Button", buttonKeyNames};

DialogButton readDialogButton(const Reader& reader)
{
    KeyedReader in = reader.keyed(buttonKeys);

    // The role defaults to primary when absent, and through the constructor that also makes
    // validates default to true.
    DialogButtonRole role =
        in.readIfPresent("Role", [](const Reader& value) { return readExactRawValue(value, allDialogButtonRoles, "role"); })
            .value_or(DialogButtonRole::primary);
    std::string id = in.string("ID");
    LocalizedText label = in.read("Label", readLocalizedText);
    std::vector<Action> actions = in.decodeLossyArray("Actions", readAction);
    bool closes = in.booleanIfPresent("Closes").value_or(true);
    std::optional<bool> validates = in.booleanIfPresent("Validates");
    std::optional<std::string> keyEquivalent = in.stringIfPresent("KeyEquivalent");
    return DialogButton(std::move(id), std::move(label), role, std::move(actions), closes, validates,
                        std::move(keyEquivalent));
}

Value writeDialogButton(const DialogButton& button)
{
    KeyedWriter out;
    out.set("ID", button.id);
    out.set("Label", writeLocalizedText(button.label));
    out.set("Role", Value(rawValue(button.role)));
    out.set("Actions", writeList(button.actions, writeAction));
    out.set("Closes", button.closes);
    // Written in resolved form, so a re-read button keeps its flag even if its role is changed
    // afterwards.
    out.set("Validates", button.validates);
    out.setIfPresent("KeyEquivalent", button.keyEquivalent);
    return std::move(out).done();
}

}  // namespace tallowick

// Combines all seven members that the defaulted operator== compares.
std::size_t std::hash<tallowick::DialogButton>::operator()(const tallowick::DialogButton& b) const noexcept
{
    return tallowick::hashing::of(b.id, b.label, b.role, b.actions, b.closes, b.validates, b.keyEquivalent);
}
