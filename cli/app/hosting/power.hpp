// Two facts about this computer read from the file system on every call:
// whether it runs on battery, and its kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace tovrin::app::hosting {

/// The kinds of computer the public network counts, in their wire order.
enum class Species : std::uint8_t { birch = 0, pine = 1, oak = 2 };

/// The kernel's power-supply folder.
inline constexpr std::string_view kPowerSupplyFolder = "/sys/class/power_supply";

/// True unless some battery discharges and no Mains or USB supply is online;
/// unreadable folders and files count as nothing found. Blocking.
bool on_mains_power(const std::filesystem::path& supplies);
/// The opposite of on_mains_power for the kernel's folder. Blocking.
bool on_battery_power();

/// The NVIDIA files looked for, in order.
std::span<const std::string_view> nvidia_marker_paths();
/// pine when any of `markers` exists (following links; a dangling link does
/// not count), else oak. Nothing is run. Blocking.
Species species_from_markers(std::span<const std::string_view> markers);
Species this_computer_species();

}  // namespace tovrin::app::hosting
