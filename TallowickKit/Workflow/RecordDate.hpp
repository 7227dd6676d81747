#pragma once

// The date rule of the workflow records: a number of seconds since 2001
// (as XPC payloads write them) or a text FlexibleDate reads (as state
// files write them); any other text fails with "Invalid date <text>".

#include "TallowickKit/Model/Date.hpp"
#include "TallowickKit/Model/Decoding.hpp"

namespace tallowick {

Date readRecordDate(const Reader& in);

}  // namespace tallowick
