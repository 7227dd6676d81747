#pragma once

// Dates and counts as a reader of one language writes them, for template
// values that go into a text of that language:
//
//   formatDateTime(deadline, "de", "Europe/Berlin")  // "29.01.2027, 09:00"
//   formatDateTime(deadline, "en", "Europe/Berlin")  // "Jan 29, 2027, 9:00 AM"
//
// A tag is a language tag as dialog texts are keyed ("de", "de-CH",
// "pt_BR"). A tag the locale data does not know gets its neutral forms.
// Pure functions: safe on any thread.

#include "TallowickKit/Model/Date.hpp"

#include <cstdint>
#include <string>

namespace tallowick {

// The medium date and short time of the tag's locale, in the time zone
// named by its identifier, or in the machine's when `timeZoneID` is empty.
std::string formatDateTime(Date date, const std::string& languageTag, const std::string& timeZoneID = {});

// A whole number in the tag's digits and grouping ("1.234" for "de").
std::string formatCount(std::int64_t count, const std::string& languageTag);

}  // namespace tallowick
