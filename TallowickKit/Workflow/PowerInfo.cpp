/*
 * Reads the power supplies under the machine's sysfs root and keeps the AC state and battery
 * charge.
 */
#include "TallowickKit/Workflow/PowerInfo.hpp"

#include "TallowickKit/Platform/PowerSupplies.hpp"

namespace tallowick {

PowerInfo PowerInfo::current(const MachineRoots& roots) {
    PowerReading reading = readPowerSupplies(roots.sys);
    return PowerInfo{reading.onAC, reading.batteryPercent};
}

} // namespace tallowick
