#pragma once

#include <optional>
#include <string>

namespace tallowick {

struct PowerReading {
    bool onAC = true;
    std::optional<double> batteryPercent;
};

// The power supplies of <sysRoot>/class/power_supply. A system battery is one
// of type "Battery" whose scope is not "Device" (mice and headsets report
// that scope); its charge comes from energy_now/energy_full, else
// charge_now/charge_full, else capacity. The machine runs on battery only
// when it has a system battery and no Mains, USB or UPS supply is online;
// without any supply it counts as on AC.
PowerReading readPowerSupplies(const std::string& sysRoot);

} // namespace tallowick
