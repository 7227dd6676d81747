#pragma once

// `tallowick schema`: prints the JSON Schema of configuration documents, the
// file the package installs as share/tallowick/configuration.schema.json
// (packaging/configuration.schema.json, compiled into the tool), so that an
// editor can complete and check a document's keys as they are typed.

#include <iosfwd>
#include <string_view>

namespace tallowick::cli {

// The schema's text, exactly as the installed file holds it.
std::string_view configurationSchema();

void runSchema(std::ostream& out);

} // namespace tallowick::cli
