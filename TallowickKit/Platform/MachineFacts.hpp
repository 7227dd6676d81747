#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallowick {

// The operating system's version as major.minor.patch in decimal: the finer
// of /etc/debian_version ("12.11") and VERSION_ID of /etc/os-release ("12"),
// padded with zeros ("12.11.0"). Nothing readable gives "0.0.0".
std::string readOsVersion(const std::string& etcRoot);

// PRETTY_HOSTNAME of /etc/machine-info; none when absent or empty.
std::optional<std::string> readPrettyHostname(const std::string& etcRoot);

// The kernel's host name; none when it is empty or cannot be read.
std::optional<std::string> kernelHostName();

// /proc/sys/kernel/random/boot_id without its line feed; "" when unreadable.
std::string readBootId(const std::string& procRoot);

// "btime" of /proc/stat: the boot time in whole seconds since 1970.
std::optional<int64_t> readBootTime(const std::string& procRoot);

// /sys/class/dmi/id/product_serial without trailing white space; "" when it is
// missing or unreadable (the file is readable by root only).
std::string readProductSerial(const std::string& sysRoot);

// Bytes available to ordinary users on the volume holding path.
std::optional<double> availableBytes(const std::string& path);

} // namespace tallowick
