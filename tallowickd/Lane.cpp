/*
 * Maps each Lane to its text name and back; unknown text gives no lane, and an out-of-range value
 * reads as "user".
 */
#include "tallowickd/Lane.hpp"

namespace tallowick {

std::string_view rawValue(Lane lane)
{
    switch (lane) {
    case Lane::user: return "user";
    case Lane::banner: return "banner";
    case Lane::loginwindow: return "loginwindow";
    }
    return "user";
}

std::optional<Lane> laneFromRawValue(std::string_view text)
{
    for (Lane lane : allLanes)
        if (rawValue(lane) == text)
            return lane;
    return std::nullopt;
}

} // namespace tallowick
