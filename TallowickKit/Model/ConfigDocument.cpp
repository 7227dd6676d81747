/*
 * Converts one configuration document between the value tree and ConfigDocument, and lists the key
 * tables of every record kind a document holds. readConfigDocument opens the map with
 * documentKeys, so each key it looks up must appear in documentKeyNames or the lookup throws
 * std::logic_error. writeConfigDocument emits the same six keys: Settings and Branding only when
 * present, the four lists always, even when empty.
 */
#include "TallowickKit/Model/ConfigDocument.hpp"

#include "TallowickKit/Model/HashCombine.hpp"

namespace tallowick {

// The table readConfigDocument is checked against; a key read below but missing here is a fault of
// the reader, not of the document.
constexpr std::string_view documentKeyNames[] = {"Settings", "Branding", "Scripts", "Dialogs", "Workflows",
    "Conditions"};
constinit const RecordKeys documentKeys{"Document", documentKeyNames};

ConfigDocument readConfigDocument(const Reader& reader)
{
    KeyedReader in = reader.keyed(documentKeys);
    ConfigDocument document;
    document.settings = in.readIfPresent("Settings", readSettings);
    document.branding = in.readIfPresent("Branding", readBranding);
    // Each list follows the lossy rule, so a lone Script map instead of an array still yields a
    // vector of one.
    document.scripts = in.decodeLossyArray("Scripts", readScript);
    document.dialogs = in.decodeLossyArray("Dialogs", readDialog);
    document.workflows = in.decodeLossyArray("Workflows", readWorkflow);
    document.conditions = in.decodeLossyArray("Conditions", readNamedCondition);
    return document;
}

std::span<const RecordKeys* const> documentRecordKeys()
{
    // Static storage keeps the pointed-to array alive for the whole program, so the returned span
    // never dangles; documentKeys comes first, then the records' own tables.
    static constexpr const RecordKeys* all[] = {
        &documentKeys,   &settingsKeys,   &brandingKeys,       &scriptKeys,       &dialogKeys,
        &buttonKeys,     &fieldKeys,      &fieldOptionKeys,    &mediaItemKeys,    &mediaKeys,
        &colorKeys,      &actionKeys,     &workflowKeys,       &triggerKeys,      &stageKeys,
        &stageUntilKeys, &deferralKeys,   &completionKeys,     &conditionKeys,    &conditionTestKeys,
        &namedConditionKeys, &networkMatchKeys, &networkRuleKeys};
    return all;
}

Value writeConfigDocument(const ConfigDocument& document)
{
    KeyedWriter out;
    out.setIfPresent("Settings", document.settings, writeSettings);
    out.setIfPresent("Branding", document.branding, writeBranding);
    out.set("Scripts", writeList(document.scripts, writeScript));
    out.set("Dialogs", writeList(document.dialogs, writeDialog));
    out.set("Workflows", writeList(document.workflows, writeWorkflow));
    out.set("Conditions", writeList(document.conditions, writeNamedCondition));
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::ConfigDocument>::operator()(const tallowick::ConfigDocument& d) const noexcept
{
    return tallowick::hashing::of(d.settings, d.branding, d.scripts, d.dialogs, d.workflows, d.conditions);
}
