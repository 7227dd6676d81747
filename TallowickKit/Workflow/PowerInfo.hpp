#pragma once

#include "TallowickKit/Platform/MachineRoots.hpp"

#include <optional>

namespace tallowick {

// The machine's power source and the charge of its system battery.
struct PowerInfo {
    bool onAC = true;
    std::optional<double> batteryPercent;  // unrounded, unclamped; none without a system battery

    bool operator==(const PowerInfo&) const = default;

    static PowerInfo current(const MachineRoots& roots = MachineRoots::live());
};

} // namespace tallowick
