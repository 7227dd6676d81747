#pragma once

// What the documentation is checked against: the values the code knows for
// each record's key of a fixed set, and the whole documents the reference's
// excerpts become when they are checked.

#include "Docs/ReferenceText.hpp"
#include "TallowickKit/Model/Value.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tallowick::test {

// By "Record.Key", the values the readers (and the views, for symbols)
// accept, in the code's own order.
const std::map<std::string, std::vector<std::string>>& codeValues();

// A whole document holding the example: a file as written; an excerpt
// ("dialog", "button", "workflow", "test") inside the smallest document that
// gives it a place: a dialog "example", a workflow "example" showing it,
// the media host and the script the excerpts name, and a dialog of its own
// for every stage the excerpt names.
Value wrappedExample(const JSONExample& example);

std::set<std::string> asSet(const std::vector<std::string>& words);

// Where an example comes from, for failure messages.
std::string describe(const JSONExample& example);

// Each example, made a whole document, through `tallowick validate`: no
// error, and no finding at all for a whole file. Failures name `page`.
void expectAcceptedByValidate(const std::vector<JSONExample>& examples, const std::string& page);

} // namespace tallowick::test
