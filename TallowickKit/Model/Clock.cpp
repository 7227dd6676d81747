#include "TallowickKit/Model/Clock.hpp"

#include <chrono>

namespace tallowick {

Date SystemClock::now() const
{
    return Date::fromTimePoint(std::chrono::system_clock::now());
}

const SystemClock& SystemClock::shared()
{
    static const SystemClock clock;
    return clock;
}

}  // namespace tallowick
