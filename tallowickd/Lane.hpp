#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tallowick {

// Where a run is presented; at most one run presents per lane at a time.
//   user         window and full-screen dialogs of the console user
//   banner       notification banners of the console user
//   loginwindow  notices at the login window
enum class Lane { user, banner, loginwindow };

inline constexpr std::array<Lane, 3> allLanes = {Lane::user, Lane::banner, Lane::loginwindow};

std::string_view rawValue(Lane lane);
// Exactly "user", "banner" or "loginwindow".
std::optional<Lane> laneFromRawValue(std::string_view text);

} // namespace tallowick
