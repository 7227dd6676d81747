/*
 * Reads and sets the flag under one lock, so only the first claim() answers true.
 */
#include "TallowickKit/System/OnceFlag.hpp"

namespace tallowick {

bool OnceFlag::claim()
{
    std::lock_guard guard(lock);
    const bool wasClaimed = claimed;
    claimed = true;
    return !wasClaimed;
}

}  // namespace tallowick
