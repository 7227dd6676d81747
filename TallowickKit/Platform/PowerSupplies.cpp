/*
 * Reads the power_supply folders of sysfs below a given root and sums them into one PowerReading.
 * readPowerSupplies visits each supply in name order, reads its attributes through attribute and
 * number, and takes the charge from chargePercent.
 */
#include "TallowickKit/Platform/PowerSupplies.hpp"

#include "TallowickKit/Platform/FileText.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tallowick {

namespace {

std::optional<std::string> attribute(const std::filesystem::path& supply, const char* name) {
    auto text = readSmallFile((supply / name).string(), 4096);
    if (!text) return std::nullopt;
    return std::string(trimmedLine(*text));
}

std::optional<double> number(const std::filesystem::path& supply, const char* name) {
    auto text = attribute(supply, name);
    // Accepts only a whole number text: "" or "85%" give none.
    if (!text || text->empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

std::optional<double> chargePercent(const std::filesystem::path& supply) {
    for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
        auto current = number(supply, now);
        auto maximum = number(supply, full);
        // Example: energy_now 30000000 and energy_full 40000000 give 75.0. A zero or missing full
        // value moves on to the next pair, so there is no division by zero. capacity is already a
        // percentage.
        if (current && maximum && *maximum > 0) return *current / *maximum * 100.0;
    }
    return number(supply, "capacity");
}

bool isExternalSource(const std::string& type) {
    return type == "Mains" || type == "UPS" || type.starts_with("USB");
}

} // namespace

PowerReading readPowerSupplies(const std::string& sysRoot) {
    PowerReading reading;
    std::error_code error;
    std::filesystem::directory_iterator entries(std::filesystem::path(sysRoot) / "class/power_supply", error);
    // An unreadable folder gives the default reading: on AC, with no battery percent.
    if (error) return reading;

    std::vector<std::filesystem::path> supplies;
    for (const auto& entry : entries) supplies.push_back(entry.path());
    // Sorting by path fixes the order of visits, so BAT1 is seen after BAT0.
    std::sort(supplies.begin(), supplies.end());

    bool hasSystemBattery = false;
    bool externalOnline = false;
    for (const std::filesystem::path& supply : supplies) {
        auto type = attribute(supply, "type");
        if (!type) continue;
        if (*type == "Battery") {
            // A missing scope yields none, which differs from "Device", so such a battery counts
            // as a system battery.
            if (attribute(supply, "scope") == "Device") continue;
            hasSystemBattery = true;
            // With several system batteries (BAT0, BAT1) the last by name wins.
            if (auto percent = chargePercent(supply)) reading.batteryPercent = percent;
        } else if (isExternalSource(*type) && attribute(supply, "online") == "1") {
            externalOnline = true;
        }
    }
    // Example: a laptop with BAT0 and AC online=0 reads onAC false, and true once plugged in; a
    // desktop with no battery reads true.
    reading.onAC = !hasSystemBattery || externalOnline;
    return reading;
}

} // namespace tallowick
