/*
 * Checks readPowerSupplies, which takes a sys root, reads each entry of class/power_supply, and
 * reduces them to whether the machine is on AC and an optional battery percentage. Fixtures cover
 * a laptop and a desktop; the table test writes each case's supplies as attribute files in a fresh
 * tree.
 */
#include "TallowickKit/Platform/PowerSupplies.hpp"

#include "Platform/MachineTestSupport.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tallowick {
namespace {

using testing::machineFixture;
using testing::TempTree;

TEST(PowerSupplies, LaptopOnBatteryReportsItsCharge) {
    PowerReading reading = readPowerSupplies(machineFixture("laptop") + "/sys");
    EXPECT_FALSE(reading.onAC);
    ASSERT_TRUE(reading.batteryPercent);
    EXPECT_DOUBLE_EQ(*reading.batteryPercent, 50.0);  // energy 45/90, not the rounded capacity 51
}

TEST(PowerSupplies, DesktopIsOnACWithoutABattery) {
    // Its only battery belongs to a wireless mouse (scope Device).
    PowerReading reading = readPowerSupplies(machineFixture("desktop") + "/sys");
    EXPECT_TRUE(reading.onAC);
    EXPECT_EQ(reading.batteryPercent, std::nullopt);
}

TEST(PowerSupplies, SupplyTable) {
    using Supply = std::map<std::string, std::string>;  // attribute -> contents
    struct Case {
        const char* what;
        std::map<std::string, Supply> supplies;
        bool onAC;
        std::optional<double> percent;
    };
    // Example: charge_now 3000 over charge_full 4000 gives 75. A zero full value gives no
    // percentage rather than a division by zero. An online USB_PD or UPS supply counts as AC. With
    // no supplies at all the machine counts as on AC, while batteries without an online supply
    // count as not on AC.
    const Case cases[] = {
        {"no supplies at all", {}, true, std::nullopt},
        {"charge counters", {{"BAT0", {{"type", "Battery"}, {"charge_now", "3000"}, {"charge_full", "4000"}}}},
         false, 75.0},
        {"capacity alone", {{"BAT0", {{"type", "Battery"}, {"capacity", "33"}}}}, false, 33.0},
        {"a full capacity of zero gives no percentage",
         {{"BAT0", {{"type", "Battery"}, {"energy_now", "10"}, {"energy_full", "0"}}}}, false, std::nullopt},
        {"a USB-C charger online", {{"BAT0", {{"type", "Battery"}, {"capacity", "90"}}},
                                    {"ucsi-source-psy-USBC000:001", {{"type", "USB_PD"}, {"online", "1"}}}},
         true, 90.0},
        {"a UPS online", {{"BAT0", {{"type", "Battery"}, {"capacity", "90"}}}, {"ups", {{"type", "UPS"}, {"online", "1"}}}},
         true, 90.0},
        {"the last system battery by name wins",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "10"}}}, {"BAT1", {{"type", "Battery"}, {"capacity", "70"}}}},
         false, 70.0},
        {"unreadable counters are skipped", {{"BAT0", {{"type", "Battery"}, {"energy_now", "x"}, {"energy_full", "9"}}}},
         false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempTree tree;
        // The class folder exists even when a case has no supplies, so "no supplies" tests an
        // empty folder; a missing one is tested below.
        tree.makeDirectory("sys/class/power_supply");
        for (const auto& [name, attributes] : c.supplies) {
            // Each attribute is its own file with a trailing newline, the way sysfs presents it.
            for (const auto& [attribute, contents] : attributes)
                tree.write("sys/class/power_supply/" + name + "/" + attribute, contents + "\n");
        }
        PowerReading reading = readPowerSupplies(tree.path("sys"));
        EXPECT_EQ(reading.onAC, c.onAC);
        // The percentage is compared exactly, so the counter division must give exactly 75.0 for
        // charge 3000 of 4000.
        EXPECT_EQ(reading.batteryPercent, c.percent);
    }
}

TEST(PowerSupplies, MissingSysfsCountsAsOnAC) {
    // A missing sysfs is treated like an empty one: on AC with no battery.
    PowerReading reading = readPowerSupplies("/nonexistent/sys");
    EXPECT_TRUE(reading.onAC);
    EXPECT_EQ(reading.batteryPercent, std::nullopt);
}

} // namespace
} // namespace tallowick
