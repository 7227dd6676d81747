/*
 * Writes the compiled-in schema text to the stream unchanged, adding nothing.
 */
#include "tallowick_cli/SchemaCommand.hpp"

#include <ostream>

namespace tallowick::cli {

void runSchema(std::ostream& out) {
    out << configurationSchema();
}

} // namespace tallowick::cli
