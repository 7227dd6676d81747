/*
 * Codes the merged Configuration and its ConfigSource entries to and from the value tree, using
 * lower-case field names with every key required. The four record collections live as std::map
 * from identifier to record; readRecordMap and writeRecordMap translate them to and from a value
 * map, while sources and issues stay ordered lists. These readers open maps with keyed() and no
 * key table, so their lookups are not checked against a declared list.
 */
#include "TallowickKit/Model/Configuration.hpp"

#include "TallowickKit/Model/HashCombine.hpp"

namespace tallowick {

namespace {

// Walks the map under key entry by entry, using at(entry) so no second key search is made; if two
// entries share a key, insert_or_assign keeps the later one. A missing key or a non-map value
// throws a DecodingError.
template <class T, class F>
std::map<std::string, T> readRecordMap(const KeyedReader& parent, std::string_view key, F read)
{
    KeyedReader in = parent.at(key).keyed();
    std::map<std::string, T> records;
    for (const auto& entry : in.map())
        records.insert_or_assign(entry.key, read(in.at(entry)));
    return records;
}

// Iterating the std::map visits records in identifier order, so the written map is sorted by
// identifier whatever order the records were merged in.
template <class T, class F>
Value writeRecordMap(const std::map<std::string, T>& records, F write)
{
    ValueMap map;
    for (const auto& [id, record] : records)
        map.appendNew(id, write(record));
    return Value(std::move(map));
}

}  // namespace

Configuration Configuration::empty()
{
    // Built once on first use; returning by value gives each caller its own copy, so changing one
    // result never reaches another.
    static const Configuration shared{};
    return shared;
}

ConfigSource readConfigSource(const Reader& reader)
{
    KeyedReader in = reader.keyed();
    ConfigSource source;
    source.domain = in.string("domain");
    source.path = in.string("path");
    source.trusted = in.boolean("trusted");
    return source;
}

Value writeConfigSource(const ConfigSource& source)
{
    KeyedWriter out;
    out.set("domain", Value(source.domain));
    out.set("path", Value(source.path));
    out.set("trusted", Value(source.trusted));
    return std::move(out).done();
}

Configuration readConfiguration(const Reader& reader)
{
    KeyedReader in = reader.keyed();
    Configuration configuration;
    configuration.settings = in.read("settings", readSettings);
    configuration.branding = in.read("branding", readBranding);
    configuration.scripts = readRecordMap<Script>(in, "scripts", readScript);
    configuration.dialogs = readRecordMap<Dialog>(in, "dialogs", readDialog);
    configuration.workflows = readRecordMap<Workflow>(in, "workflows", readWorkflow);
    configuration.conditions = readRecordMap<Condition>(in, "conditions", readCondition);
    configuration.sources = in.list("sources", readConfigSource);
    configuration.issues = in.list("issues", readConfigIssue);
    return configuration;
}

Value writeConfiguration(const Configuration& configuration)
{
    KeyedWriter out;
    out.set("settings", writeSettings(configuration.settings));
    out.set("branding", writeBranding(configuration.branding));
    out.set("scripts", writeRecordMap(configuration.scripts, writeScript));
    out.set("dialogs", writeRecordMap(configuration.dialogs, writeDialog));
    out.set("workflows", writeRecordMap(configuration.workflows, writeWorkflow));
    out.set("conditions", writeRecordMap(configuration.conditions, writeCondition));
    out.set("sources", writeList(configuration.sources, writeConfigSource));
    out.set("issues", writeList(configuration.issues, writeConfigIssue));
    return std::move(out).done();
}

}  // namespace tallowick

std::size_t std::hash<tallowick::ConfigSource>::operator()(const tallowick::ConfigSource& s) const noexcept
{
    return tallowick::hashing::of(s.domain, s.path, s.trusted);
}

std::size_t std::hash<tallowick::Configuration>::operator()(const tallowick::Configuration& c) const noexcept
{
    return tallowick::hashing::of(c.settings, c.branding, c.scripts, c.dialogs, c.workflows, c.conditions, c.sources,
                                  c.issues);
}
