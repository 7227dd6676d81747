#pragma once

// Figures derived from settings by multiplication. Settings are whole numbers
// that nobody range-checks while reading, so a hostile or mistyped value must
// not wrap around: every product saturates at the 64-bit limits instead.
//
//   std::int64_t limit = maxMediaBytes(config.settings);   // 500 → 500,000,000

#include "TallowickKit/Model/Settings.hpp"

#include <cstdint>

namespace tallowick {

// a × b, or INT64_MAX / INT64_MIN when the true product lies beyond them.
std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b);

// The size limit of one downloaded media file: maxMediaSizeMB × 1,000,000.
std::int64_t maxMediaBytes(const Settings& settings);

// The age after which unneeded media are purged: statusRetentionDays × 86,400.
std::int64_t statusRetentionSeconds(const Settings& settings);

} // namespace tallowick
